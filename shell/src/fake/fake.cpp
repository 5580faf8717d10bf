/*
 * Provides a backend for tests that keeps windows, trays, monitors and scripted failures in
 * memory, all guarded by `mutex_`, and records every operation as a text line whose first word
 * names the operation. default_backend builds a new fake and hands it to the default Builder. It
 * also remembers that fake weakly so that a test can reach it through last_default. Tests script
 * answers with fail_op, set_monitors and add_window, fire events into the registered handlers, and
 * then read back calls, emits, the exit code and the relaunch flag. run_loop blocks only when the
 * hold flag was set, and it waits until exit stores a code.
 */
#include "shell/fake.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "shell/builder.h"
#include "shell/context.h"

namespace shell {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace json = kestrune::json;

namespace {

kestrune::Mutex last_default_mutex;
// Weak, so this never keeps a fake alive: once the app drops its backend, last_default returns
// null.
std::weak_ptr<FakeBackend> last_default_fake GUARDED_BY(last_default_mutex);  // the fake default_backend() made last
// Read only when default_backend builds a fake, so hold_default_loops affects only fakes made
// after it is called, and nothing resets it.
std::atomic<bool> hold_default_loop{false};

// The name returned here is the first word of the recorded line, which is the key fail_op matches
// on. An enum value outside the switch yields "window.?".
std::string_view op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show: return "window.show";
    case WindowOp::Hide: return "window.hide";
    case WindowOp::Unminimize: return "window.unminimize";
    case WindowOp::Focus: return "window.focus";
    case WindowOp::ToggleMaximize: return "window.toggle_maximize";
    case WindowOp::StartDrag: return "window.start_drag";
  }
  return "window.?";
}

std::uint32_t to_physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

Status tray_not_found(std::string_view id) { return kestrune::fail("tray icon {} not found", id); }

}  // namespace

std::shared_ptr<Backend> default_backend() {
  auto fake = std::make_shared<FakeBackend>();
  {
    // Set under the fake's own mutex before the fake is published through last_default_fake.
    kestrune::MutexLock lock(fake->mutex_);
    fake->hold_loop_ = hold_default_loop.load();
  }
  kestrune::MutexLock lock(last_default_mutex);
  last_default_fake = fake;
  return fake;
}

Builder::Builder() : Builder(default_backend()) {}

void FakeBackend::hold_default_loops() { hold_default_loop.store(true); }

std::shared_ptr<FakeBackend> FakeBackend::last_default() {
  kestrune::MutexLock lock(last_default_mutex);
  return last_default_fake.lock();
}

FakeBackend::FakeBackend() {
  runtime.context = std::make_shared<const Context>();
  // A fake starts with an empty Context and one monitor: a 1920x1080 work area at the origin with
  // scale factor 1.
  monitors_ = {Monitor{.work_area_position = {0, 0}, .work_area_size = {1920, 1080}, .scale_factor = 1}};
}

// ---- What happened --------------------------------------------------------------

Status FakeBackend::record(std::string line) {
  kestrune::MutexLock lock(mutex_);
  // The operation is the text up to the first space, or the whole line when there is none, because
  // substr with npos runs to the end.
  std::string op = line.substr(0, line.find(' '));
  // The line is stored before the scripted failure is checked, so calls() also lists attempts that
  // failed.
  calls_.push_back(std::move(line));
  if (auto it = failures_.find(op); it != failures_.end()) return kestrune::fail(it->second);
  return kestrune::ok();
}

std::vector<std::string> FakeBackend::calls() const {
  kestrune::MutexLock lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeBackend::calls(std::string_view op) const {
  kestrune::MutexLock lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& line : calls_)
    if (line.substr(0, line.find(' ')) == op) lines.push_back(line);
  return lines;
}

void FakeBackend::clear_calls() {
  kestrune::MutexLock lock(mutex_);
  calls_.clear();
  // Emits are cleared together with calls, while scripted failures, the exit code and windows
  // stay.
  emits_.clear();
}

std::vector<FakeEmit> FakeBackend::emits() const {
  kestrune::MutexLock lock(mutex_);
  return emits_;
}

std::optional<int> FakeBackend::exit_code() const {
  kestrune::MutexLock lock(mutex_);
  return exit_code_;
}

bool FakeBackend::relaunched() const {
  kestrune::MutexLock lock(mutex_);
  return relaunched_;
}

// ---- Scripted answers -----------------------------------------------------------

void FakeBackend::fail_op(std::string op, std::string error) {
  kestrune::MutexLock lock(mutex_);
  // A second call for the same operation replaces the error. The error then applies to every later
  // call of that operation until clear_failures.
  failures_[std::move(op)] = std::move(error);
}

void FakeBackend::clear_failures() {
  kestrune::MutexLock lock(mutex_);
  failures_.clear();
}

void FakeBackend::set_monitors(std::vector<Monitor> monitors) {
  kestrune::MutexLock lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeBackend::set_resource_dir(std::filesystem::path dir) {
  kestrune::MutexLock lock(mutex_);
  resource_dir_ = std::move(dir);
}

void FakeBackend::add_window(FakeWindow window) {
  kestrune::MutexLock lock(mutex_);
  // The label is copied first because the window itself is moved; an existing window with the same
  // label is replaced.
  std::string label = window.config.label;
  windows_.insert_or_assign(std::move(label), std::move(window));
}

void FakeBackend::remove_window(const std::string& label) {
  kestrune::MutexLock lock(mutex_);
  windows_.erase(label);
}

std::optional<FakeWindow> FakeBackend::window(const std::string& label) const {
  kestrune::MutexLock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so changing it leaves the fake untouched: use update_window instead.
  return it->second;
}

void FakeBackend::update_window(const std::string& label, const std::function<void(FakeWindow&)>& edit) {
  kestrune::MutexLock lock(mutex_);
  // A label with no window does nothing and reports nothing. `edit` runs while `mutex_` is held.
  if (auto it = windows_.find(label); it != windows_.end()) edit(it->second);
}

std::optional<FakeTray> FakeBackend::tray(const std::string& id) const {
  kestrune::MutexLock lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

void FakeBackend::update_tray(const std::string& id, const std::function<void(FakeTray&)>& edit) {
  kestrune::MutexLock lock(mutex_);
  if (auto it = trays_.find(id); it != trays_.end()) edit(it->second);
}

// ---- Events into the handlers ---------------------------------------------------

WindowEvent FakeBackend::fire_window_event(const std::string& label, WindowEvent event) {
  Backend::fire_window_event(label, event);
  return event;
}

void FakeBackend::fire_run_event(RunEvent event) { Backend::fire_run_event(event); }

void FakeBackend::fire_tray_event(const std::string& tray_id, TrayIconEvent event) {
  // tray() copies the entry under the lock and releases it, so the handler runs without `mutex_`
  // held.
  auto found = tray(tray_id);
  if (!found || !found->config.on_icon_event) return;
  // The event's id is always overwritten with the tray it is fired at.
  event.id = tray_id;
  found->config.on_icon_event(TrayIcon(shared_from_this(), tray_id), event);
}

void FakeBackend::fire_menu_event(const std::string& tray_id, const std::string& item_id) {
  auto found = tray(tray_id);
  if (!found || !found->config.on_menu_event) return;
  found->config.on_menu_event(app(), MenuEvent{item_id});
}

void FakeBackend::fire_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  SecondInstanceCallback callback;
  {
    kestrune::MutexLock lock(mutex_);
    // The callback is copied under the lock and called outside it, so it may call back into this
    // backend.
    callback = second_instance_;
  }
  if (callback) callback(app(), args, cwd);
}

Result<json::Value> FakeBackend::invoke_from_page(const std::string& label, const std::string& url,
                                                  const std::string& command, const json::Value& args) {
  // Runs the same path a page's command would take, without going through a window.
  return handle_page_call(label, url, command, args);
}

// ---- Backend ----------------------------------------------------------------------

Status FakeBackend::install_logging() { return record("log_backend"); }

Status FakeBackend::install_notifications() {
  TRY(record("notifications"));
  // The flag is set only when recording succeeds, so a scripted failure on "notifications" leaves
  // it false.
  runtime.notifications = true;
  return kestrune::ok();
}

// Only records; unlike install_notifications it leaves the runtime flags as they are.
Status FakeBackend::install_updater() { return record("updater"); }

Status FakeBackend::install_single_instance(SecondInstanceCallback callback) {
  TRY(record("single_instance"));
  kestrune::MutexLock lock(mutex_);
  // Stored only after recording succeeds: with "single_instance" scripted to fail,
  // fire_second_instance finds no callback.
  second_instance_ = std::move(callback);
  return kestrune::ok();
}

Status FakeBackend::start() { return record("start"); }

int FakeBackend::run_loop() {
  (void)record("run");
  // A failing setup returns 1 at once, even when the loop is held.
  if (auto status = run_setup(); !status) return 1;
  kestrune::MutexLock lock(mutex_);
  if (hold_loop_) {
    while (!exit_code_) exited_.wait(mutex_);
  }
  return exit_code_.value_or(0);
}

Status FakeBackend::post(std::function<void()> task) {
  TRY(record("post"));
  // The task runs at once on the caller's thread. A scripted failure on "post" drops it without
  // running it.
  task();
  return kestrune::ok();
}

void FakeBackend::exit(int code) {
  (void)record(fmt::format("exit {}", code));
  {
    kestrune::MutexLock lock(mutex_);
    // Stored before the handlers run, so exit_code() already reports it to them.
    exit_code_ = code;
  }
  Backend::fire_run_event(RunEvent{.kind = RunEventKind::ExitRequested, .code = code});
  Backend::fire_run_event(RunEvent{.kind = RunEventKind::Exit, .code = code});
  // A held loop ends once the exit handlers have run.
  exited_.notify_all();
}

void FakeBackend::relaunch() {
  (void)record("relaunch");
  kestrune::MutexLock lock(mutex_);
  relaunched_ = true;
}

// The line carries the payload as compact JSON. emits_ grows only when recording succeeds, while
// calls_ gets the line either way.
Status FakeBackend::emit(std::string_view event, const json::Value& payload) {
  TRY(record(fmt::format("emit {} {}", event, json::to_compact(payload))));
  kestrune::MutexLock lock(mutex_);
  emits_.push_back(FakeEmit{std::string(event), payload});
  return kestrune::ok();
}

Result<std::filesystem::path> FakeBackend::resource_dir() {
  TRY(record("resource_dir"));
  kestrune::MutexLock lock(mutex_);
  // Whatever set_resource_dir stored, which is an empty path until then.
  return resource_dir_;
}

Status FakeBackend::notify(const std::string& title, const std::string& body) {
  return record(fmt::format("notify {} {}", title, body));
}

Status FakeBackend::build_window(const WindowConfig& config) {
  // Recording comes before the duplicate check, so a refused duplicate still appears in calls().
  TRY(record(fmt::format("build_window {}", config.label)));
  kestrune::MutexLock lock(mutex_);
  if (windows_.contains(config.label)) return kestrune::fail("a window labelled {} already exists", config.label);
  FakeWindow window{.config = config,
                    .visible = config.visible,
                    .inner_size = {to_physical(config.inner_size.width, 1), to_physical(config.inner_size.height, 1)}};
  if (config.position) {
    // The position is rounded but not scaled.
    window.outer_position = {static_cast<std::int32_t>(std::lround(config.position->x)),
                             static_cast<std::int32_t>(std::lround(config.position->y))};
  }
  // App URLs are put under LOCAL_ORIGIN: the value "index.html" becomes LOCAL_ORIGIN followed by
  // "/index.html". Any other kind is stored as it is.
  window.url = config.url.kind == WebviewUrl::Kind::App ? fmt::format("{}/{}", LOCAL_ORIGIN, config.url.value)
                                                        : config.url.value;
  windows_.emplace(config.label, std::move(window));
  return kestrune::ok();
}

bool FakeBackend::has_window(std::string_view label) {
  kestrune::MutexLock lock(mutex_);
  return windows_.contains(label);
}

// Records `line`, then runs `edit` on the window under the lock.
template <class F>
auto FakeBackend::with_window(std::string line, std::string_view label, F edit)
    -> decltype(edit(std::declval<FakeWindow&>())) {
  // The record comes first, so a call on a missing window is still listed in calls() before it
  // fails.
  if (auto status = record(std::move(line)); !status) return kestrune::fail(status.error());
  kestrune::MutexLock lock(mutex_);
  auto it = windows_.find(label);
  // `edit` runs while `mutex_` is held; its result becomes the call's result.
  if (it == windows_.end()) return kestrune::fail("window {} not found", label);
  return edit(it->second);
}

Status FakeBackend::window_op(std::string_view label, WindowOp op) {
  return with_window(fmt::format("{} {}", op_name(op), label), label, [&](FakeWindow& window) -> Status {
    switch (op) {
      case WindowOp::Show: window.visible = true; break;
      case WindowOp::Hide: window.visible = false; break;
      case WindowOp::Unminimize: window.minimized = false; break;
      case WindowOp::ToggleMaximize: window.maximized = !window.maximized; break;
      case WindowOp::Focus:
      // These are only recorded and change no state.
      case WindowOp::StartDrag: break;
    }
    return kestrune::ok();
  });
}

Result<bool> FakeBackend::window_is_visible(std::string_view label) {
  return with_window(fmt::format("window.is_visible {}", label), label,
                     [&](FakeWindow& window) -> Result<bool> { return window.visible; });
}

Result<bool> FakeBackend::window_is_minimized(std::string_view label) {
  return with_window(fmt::format("window.is_minimized {}", label), label,
                     [&](FakeWindow& window) -> Result<bool> { return window.minimized; });
}

Result<double> FakeBackend::window_scale_factor(std::string_view label) {
  return with_window(fmt::format("window.scale_factor {}", label), label,
                     [&](FakeWindow& window) -> Result<double> { return window.scale_factor; });
}

Result<PhysicalSize> FakeBackend::window_inner_size(std::string_view label) {
  return with_window(fmt::format("window.inner_size {}", label), label,
                     [&](FakeWindow& window) -> Result<PhysicalSize> { return window.inner_size; });
}

Result<PhysicalPosition> FakeBackend::window_outer_position(std::string_view label) {
  return with_window(fmt::format("window.outer_position {}", label), label,
                     [&](FakeWindow& window) -> Result<PhysicalPosition> { return window.outer_position; });
}

Status FakeBackend::window_set_size(std::string_view label, LogicalSize size) {
  return with_window(fmt::format("window.set_size {} {}x{}", label, size.width, size.height), label,
                     [&](FakeWindow& window) -> Status {
                       // The new logical size is scaled by the window's own factor: 100x50 at 2.0
                       // becomes 200x100.
                       window.inner_size = {to_physical(size.width, window.scale_factor),
                                            to_physical(size.height, window.scale_factor)};
                       return kestrune::ok();
                     });
}

Status FakeBackend::window_set_position(std::string_view label, LogicalPosition position) {
  return with_window(fmt::format("window.set_position {} {},{}", label, position.x, position.y), label,
                     [&](FakeWindow& window) -> Status {
                       // The product is rounded to the nearest integer, and negative coordinates
                       // are kept, unlike sizes.
                       window.outer_position = {
                           static_cast<std::int32_t>(std::lround(position.x * window.scale_factor)),
                           static_cast<std::int32_t>(std::lround(position.y * window.scale_factor))};
                       return kestrune::ok();
                     });
}

Result<std::vector<Monitor>> FakeBackend::monitors() {
  TRY(record("monitors"));
  kestrune::MutexLock lock(mutex_);
  return monitors_;
}

Status FakeBackend::window_eval(std::string_view label, std::string_view script) {
  // The script is never run: the call only records the line and checks that the window exists.
  return with_window(fmt::format("window.eval {} {}", label, script), label, [&](FakeWindow& window) -> Status {
    (void)window;
    return kestrune::ok();
  });
}

Status FakeBackend::window_navigate(std::string_view label, std::string_view url) {
  return with_window(fmt::format("window.navigate {} {}", label, url), label, [&](FakeWindow& window) -> Status {
    window.url = url;
    return kestrune::ok();
  });
}

Status FakeBackend::webview_set_zoom(std::string_view label, double zoom) {
  return with_window(fmt::format("webview.set_zoom {} {}", label, zoom), label, [&](FakeWindow& window) -> Status {
    window.zoom = zoom;
    return kestrune::ok();
  });
}

Result<MenuItem> FakeBackend::make_menu_item(MenuItem item) {
  TRY(record(fmt::format("make_menu_item {}", item.id)));
  return item;
}

Result<Menu> FakeBackend::make_menu(Menu menu) {
  std::vector<std::string> ids;
  for (const MenuItem& item : menu.items) ids.push_back(item.id);
  TRY(record(fmt::format("make_menu {}", fmt::join(ids, ","))));
  return menu;
}

Result<Image> FakeBackend::decode_png(std::span<const std::uint8_t> bytes) {
  TRY(record("decode_png"));
  // The size from the header is enough for tests; the pixels stay zero.
  static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The fake needs 24 bytes, the signature plus the IHDR fields that end with width and height.
  if (bytes.size() < 24 || !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), bytes.begin()))
    return kestrune::fail("decode image: not a PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
  };
  // Width and height are read big-endian from offsets 16 and 20, where a PNG's IHDR chunk keeps
  // them.
  Image image{.width = be32(16), .height = be32(20)};
  // Widening to size_t before multiplying keeps the byte count from wrapping in 32 bits: a 2x3
  // image gets 24 zero bytes.
  image.rgba.assign(std::size_t{image.width} * image.height * 4, 0);
  return image;
}

Status FakeBackend::build_tray(TrayIconConfig config) {
  // As with windows, a refused duplicate id is still recorded.
  TRY(record(fmt::format("build_tray {}", config.id)));
  kestrune::MutexLock lock(mutex_);
  if (trays_.contains(config.id)) return kestrune::fail("a tray icon with id {} already exists", config.id);
  std::string id = config.id;
  trays_.emplace(std::move(id), FakeTray{.config = std::move(config)});
  return kestrune::ok();
}

bool FakeBackend::has_tray(std::string_view id) {
  kestrune::MutexLock lock(mutex_);
  return trays_.contains(id);
}

Status FakeBackend::with_tray(std::string line, std::string_view id, const std::function<void(FakeTray&)>& edit) {
  TRY(record(std::move(line)));
  kestrune::MutexLock lock(mutex_);
  auto it = trays_.find(id);
  // A missing tray is checked after recording, so the attempt stays in calls().
  if (it == trays_.end()) return tray_not_found(id);
  edit(it->second);
  return kestrune::ok();
}

Status FakeBackend::tray_set_icon(std::string_view id, const Image& icon) {
  return with_tray(fmt::format("tray.set_icon {}", id), id, [&](FakeTray& tray) { tray.config.icon = icon; });
}

Status FakeBackend::tray_set_template(std::string_view id, bool is_template) {
  return with_tray(fmt::format("tray.set_template {} {}", id, is_template), id,
                   [&](FakeTray& tray) { tray.config.icon_as_template = is_template; });
}

Status FakeBackend::tray_set_visible(std::string_view id, bool visible) {
  return with_tray(fmt::format("tray.set_visible {} {}", id, visible), id,
                   [&](FakeTray& tray) { tray.visible = visible; });
}

Result<bool> FakeBackend::tray_is_embedded(std::string_view id) {
  TRY(record(fmt::format("tray.is_embedded {}", id)));
  kestrune::MutexLock lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return kestrune::fail("tray icon {} not found", id);
  // Nothing in the recorded operations changes `embedded`; only update_tray sets it.
  return it->second.embedded;
}

}  // namespace shell
