#include "windows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "identity.h"

namespace kestrune::windows {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> SAVE_GEN{0};
std::atomic<bool> RESTORING{false};

namespace {

constexpr std::array<std::string_view, 4> GEOMETRY_KEYS = {"width", "height", "x", "y"};

Status write_geometry(const WindowGeometry& geometry) {
  TRY_ASSIGN(fs::path dir, identity::app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create data dir: {}", ec.message());
  json::Value value = json::Value::object();
  value["width"] = geometry.width;
  value["height"] = geometry.height;
  value["x"] = geometry.x;
  value["y"] = geometry.y;
  // A debounced save and a save on close may meet; each write clears the
  // temporaries a killed write left, so they go one at a time.
  static constinit Mutex writing;
  MutexLock lock(writing);
  return write_file_replacing(dir / GEOMETRY_FILE, json::to_pretty(value), LOG_TARGET);
}

// Pulls `start` (with `length` from it) into [low, low + extent]: against the
// far edge when it reaches past it, then against the near edge, so a window
// larger than the area lines up with its near edge.
double clamp_axis(double start, double length, double low, double extent) {
  double result = start;
  if (result + length > low + extent) result = low + extent - length;
  if (result < low) result = low;
  return result;
}

// The position that moves `saved` into the work area of the monitor it
// overlaps most (the first listed wins ties and a zero overlap); `saved`'s
// own position when no monitor has a positive scale factor.
shell::LogicalPosition target_position(const WindowGeometry& saved, const std::vector<shell::Monitor>& monitors) {
  struct Area {
    double x, y, width, height;
  };
  std::optional<Area> chosen;
  double chosen_overlap = 0;
  for (const shell::Monitor& monitor : monitors) {
    double m = monitor.scale_factor;
    if (!(m > 0)) continue;
    Area area{monitor.work_area_position.x / m, monitor.work_area_position.y / m, monitor.work_area_size.width / m,
              monitor.work_area_size.height / m};
    double overlap_x = std::max(0.0, std::min(saved.x + saved.width, area.x + area.width) - std::max(saved.x, area.x));
    double overlap_y =
        std::max(0.0, std::min(saved.y + saved.height, area.y + area.height) - std::max(saved.y, area.y));
    double overlap = overlap_x * overlap_y;
    if (!chosen || overlap > chosen_overlap) {
      chosen = area;
      chosen_overlap = overlap;
    }
  }
  if (!chosen) return {saved.x, saved.y};
  return {clamp_axis(saved.x, saved.width, chosen->x, chosen->width),
          clamp_axis(saved.y, saved.height, chosen->y, chosen->height)};
}

// The one thread that waits out the debounce of scheduled saves. A drag
// reports dozens of moves a second; each only pushes the deadline back and
// replaces the request, so no request ever costs a thread of its own. The
// thread starts with the first request and is stopped and joined when the
// debouncer is destroyed at exit; a request still waiting then is dropped
// (an exit saves the geometry itself).
class SaveDebouncer {
 public:
  SaveDebouncer() = default;
  SaveDebouncer(const SaveDebouncer&) = delete;
  SaveDebouncer& operator=(const SaveDebouncer&) = delete;

  ~SaveDebouncer() {
    std::thread thread;
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Ends the calling thread as end_after_failed_spawn does when the waiting
  // thread cannot be created.
  void schedule(shell::App app, std::uint64_t generation, std::chrono::steady_clock::time_point deadline) {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      pending_ = Request{std::move(app), generation, deadline};
      if (thread_.joinable()) {
        wake_.notify_all();
        return;
      }
      try {
        thread_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
        pending_.reset();
      }
    }
    end_after_failed_spawn();
  }

 private:
  struct Request {
    shell::App app;
    std::uint64_t generation;
    std::chrono::steady_clock::time_point deadline;
  };

  void run() {
    for (;;) {
      std::optional<Request> due;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && !due) {
          if (!pending_) {
            wake_.wait(mutex_);
            continue;
          }
          auto now = std::chrono::steady_clock::now();
          if (now < pending_->deadline) {
            (void)wake_.wait_for(mutex_, pending_->deadline - now);
            continue;
          }
          due.swap(pending_);
        }
        if (stopping_) return;
      }
      // Saved without the lock: a request arriving meanwhile waits its own
      // quiet time after this save.
      if (SAVE_GEN.load() == due->generation) save_main_window_geometry(due->app);
    }
  }

  Mutex mutex_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::optional<Request> pending_ GUARDED_BY(mutex_);
  std::thread thread_ GUARDED_BY(mutex_);
};

SaveDebouncer& save_debouncer() {
  static SaveDebouncer debouncer;
  return debouncer;
}

}  // namespace

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  std::array<double, 4> numbers{};
  if (value->is_object()) {
    for (std::size_t i = 0; i < GEOMETRY_KEYS.size(); ++i) {
      auto number = json::required<double>(*value, GEOMETRY_KEYS[i]);
      if (!number) return std::nullopt;
      numbers[i] = *number;
    }
  } else if (value->is_array() && value->size() == numbers.size()) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (!(*value)[i].is_number()) return std::nullopt;
      numbers[i] = (*value)[i].get<double>();
    }
  } else {
    return std::nullopt;
  }
  if (!std::ranges::all_of(numbers, [](double n) { return std::isfinite(n); })) return std::nullopt;
  return WindowGeometry{.width = numbers[0], .height = numbers[1], .x = numbers[2], .y = numbers[3]};
}

shell::WebviewUrl launcher_page() {
  return {.kind = shell::WebviewUrl::Kind::App, .value = std::string(LAUNCHER_PAGE)};
}

Status open_main_window(const shell::App& app, const shell::WebviewUrl& url) {
  if (app.get_window(MAIN_WINDOW_LABEL)) return ok();
  std::optional<WindowGeometry> saved = load_window_geometry();
  shell::WindowConfig config{
      .label = std::string(MAIN_WINDOW_LABEL),
      .url = url,
      .title = std::string(MAIN_WINDOW_TITLE),
      .inner_size = saved ? shell::LogicalSize{saved->width, saved->height} : DEFAULT_INNER_SIZE,
      .min_inner_size = MIN_INNER_SIZE,
      .position = saved ? std::optional<shell::LogicalPosition>({saved->x, saved->y}) : std::nullopt,
      .resizable = true,
      .decorations = true,
      .overlay_title_bar = true,
      .hidden_title = true,
      .traffic_light_position = WINDOW_BUTTON_POSITION,
      .accept_first_mouse = true,
  };
  auto window = app.build_window(config);
  if (!window) return fail("create main window: {}", window.error());
  if (saved) apply_saved_geometry(*window);
  (void)window->show();
  (void)window->set_focus();
  return ok();
}

void show_main_window(const shell::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    if (auto opened = open_main_window(app, launcher_page()); !opened)
      log::error(LOG_TARGET, "failed to open main window: {}", opened.error());
    return;
  }
  bool visible = window->is_visible().value_or(false);
  bool minimized = window->is_minimized().value_or(false);
  if ((!visible || minimized) && !read_geometry(*window)) apply_saved_geometry(*window);
  (void)window->unminimize();
  (void)window->show();
  (void)app.show_application();
  (void)window->set_focus();
}

Status reload_main_window(const shell::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return fail("main window is not open");
  if (auto evaluated = window->eval(RELOAD_SCRIPT); !evaluated)
    return fail("reload main window: {}", evaluated.error());
  return ok();
}

Status navigate_main_window(const shell::App& app, std::string_view url) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return fail("main window is not open");
  if (auto navigated = window->navigate(url); !navigated) return fail("navigate main window: {}", navigated.error());
  return ok();
}

void save_main_window_geometry(const shell::App& app) {
  // Counted before anything else so that every save, even one that stops
  // here, cancels the scheduled saves still waiting.
  SAVE_GEN.fetch_add(1);
  if (RESTORING.load()) return;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  std::optional<WindowGeometry> geometry = read_geometry(*window);
  if (!geometry) return;
  if (auto written = write_geometry(*geometry); !written)
    log::warn(LOG_TARGET, "failed to save window geometry: {}", written.error());
}

void schedule_save_main_window_geometry(shell::App app, std::chrono::milliseconds delay) {
  // Moves and resizes reported while a saved geometry is applied are the
  // restore's own; they must neither be saved nor cancel a waiting save.
  if (RESTORING.load()) return;
  std::uint64_t generation = SAVE_GEN.fetch_add(1) + 1;
  save_debouncer().schedule(std::move(app), generation, std::chrono::steady_clock::now() + delay);
}

std::optional<WindowGeometry> read_geometry(const shell::Window& window) {
  auto scale = window.scale_factor();
  // A scale that is not a positive number would turn every size into
  // nonsense (NaN passes a "0 or less" test), so only finite positive ones count.
  if (!scale || !(*scale > 0) || !std::isfinite(*scale)) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  double width = size->width / *scale;
  double height = size->height / *scale;
  if (width < MIN_USABLE_SIZE.width || height < MIN_USABLE_SIZE.height) return std::nullopt;
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  return WindowGeometry{.width = width, .height = height, .x = position->x / *scale, .y = position->y / *scale};
}

std::optional<WindowGeometry> load_window_geometry() {
  auto dir = identity::app_data_dir();
  if (!dir) return std::nullopt;
  Result<std::string> text = read_whole_file(*dir / GEOMETRY_FILE);
  if (!text) return std::nullopt;
  std::optional<WindowGeometry> geometry = parse_geometry(*text);
  if (!geometry) return std::nullopt;
  geometry->width = std::max(geometry->width, MIN_INNER_SIZE.width);
  geometry->height = std::max(geometry->height, MIN_INNER_SIZE.height);
  return geometry;
}

void apply_saved_geometry(const shell::Window& window) {
  std::optional<WindowGeometry> saved = load_window_geometry();
  if (!saved) return;
  RESTORING.store(true);
  (void)window.set_size({saved->width, saved->height});
  shell::LogicalPosition position{saved->x, saved->y};
  if (auto monitors = window.available_monitors(); monitors) position = target_position(*saved, *monitors);
  (void)window.set_position(position);
  RESTORING.store(false);
}

}  // namespace kestrune::windows
