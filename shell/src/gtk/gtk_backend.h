// The GTK 3 + WebKit2GTK backend. Only files in this directory include GTK
// or WebKit headers.
//
// Threads: GTK and WebKit are touched on the main thread only (the thread
// that built the application). Calls from other threads are posted with
// g_idle_add and, when they ask something, wait for the answer; while the
// loop is ending such a wait gives up with "event loop is not running", so
// a thread blocked on the main thread never blocks the shutdown. What must
// run on the main thread checks that it does (require_main_thread).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "shell/backend.h"
#include "shell/single_instance.h"

namespace shell::gtk {

// One window with its web view. Owned by GtkBackend::windows_; main thread only.
struct WindowEntry {
  class GtkBackend* backend = nullptr;
  std::string label{};
  WindowConfig config{};
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  // GTK reports 0,0 for a hidden window: the position it had when it was
  // hidden is kept here, in logical pixels.
  std::optional<std::pair<int, int>> hidden_position{};
  PhysicalSize last_size{};
  PhysicalPosition last_position{};
  // A size or position the backend itself asked for (at creation, by
  // set_size / set_position, when a hidden window is shown again) is applied
  // by the window manager later, and maybe adjusted (kept on screen with its
  // frame, for instance). Until it has settled, configure events are the
  // shell's own doing, not the user's: they move the last size and position
  // on without being reported. A configure event while a mouse button is
  // held down is the user's drag: it ends the settling and is reported.
  // `settle_source` is the pending GLib timeout that ends the settling (0
  // when the window has settled).
  guint settle_source = 0;
  // Built visible and not yet shown: the loop shows it when it next runs,
  // unless a show or a hide comes first.
  bool show_pending = false;
  // The last button press on the web view, for starting a window drag.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press{};
  // For the top frame's policy: the address the shell itself loaded last,
  // and the addresses of navigations the user started that no frame has
  // reached yet (a few at most).
  std::string own_load{};
  std::deque<std::string> user_navigations{};
};

// One tray icon. Main thread only.
struct TrayEntry {
  class GtkBackend* backend = nullptr;
  TrayIconConfig config{};
  // A GtkStatusIcon (its type is deprecated; see tray.cpp); null where the
  // display cannot host one, and then the entry only keeps its settings.
  GObject* status_icon = nullptr;
  GtkWidget* menu = nullptr;
};

// The main thread, as a capability the analysis can name: a member guarded
// by it is touched only after require_main_thread() has checked the thread.
class CAPABILITY("thread role") ThreadRole {};

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  kestrune::Status install_logging() override;
  kestrune::Status install_notifications() override;
  kestrune::Status install_updater() override;
  kestrune::Status install_single_instance(SecondInstanceCallback callback) override;
  kestrune::Status start() override;
  int run_loop() override;

  kestrune::Status post(std::function<void()> task) override;
  void exit(int code) override;
  void relaunch() override;
  kestrune::Status emit(std::string_view event, const kestrune::json::Value& payload) override;
  kestrune::Result<std::filesystem::path> resource_dir() override;
  kestrune::Status notify(const std::string& title, const std::string& body) override;

  kestrune::Status build_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  kestrune::Status window_op(std::string_view label, WindowOp op) override;
  kestrune::Result<bool> window_is_visible(std::string_view label) override;
  kestrune::Result<bool> window_is_minimized(std::string_view label) override;
  kestrune::Result<double> window_scale_factor(std::string_view label) override;
  kestrune::Result<PhysicalSize> window_inner_size(std::string_view label) override;
  kestrune::Result<PhysicalPosition> window_outer_position(std::string_view label) override;
  kestrune::Status window_set_size(std::string_view label, LogicalSize size) override;
  kestrune::Status window_set_position(std::string_view label, LogicalPosition position) override;
  kestrune::Result<std::vector<Monitor>> monitors() override;
  kestrune::Status window_eval(std::string_view label, std::string_view script) override;
  kestrune::Status window_navigate(std::string_view label, std::string_view url) override;
  kestrune::Status webview_set_zoom(std::string_view label, double zoom) override;

  kestrune::Result<MenuItem> make_menu_item(MenuItem item) override;
  kestrune::Result<Menu> make_menu(Menu menu) override;
  kestrune::Result<Image> decode_png(std::span<const std::uint8_t> bytes) override;
  kestrune::Status build_tray(TrayIconConfig config) override;
  bool has_tray(std::string_view id) override;
  kestrune::Status tray_set_icon(std::string_view id, const Image& icon) override;
  kestrune::Status tray_set_template(std::string_view id, bool is_template) override;
  kestrune::Status tray_set_visible(std::string_view id, bool visible) override;
  kestrune::Result<bool> tray_is_embedded(std::string_view id) override;

  // ---- Used by the signal handlers of window.cpp and tray.cpp (main thread).
  void on_window_destroyed(const std::string& label);
  // The reply text for one message of a page's relay.
  kestrune::Result<std::string> on_page_message(WindowEntry& entry, const std::string& message);
  void on_tray_event(TrayEntry& entry, const TrayIconEvent& event);
  void on_menu_item(TrayEntry& entry, const std::string& id);
  // The quit of the default application menu (Ctrl+Q): ends the loop with
  // code 0 and delivers the exit alone, no exit request.
  void quit_from_menu();
  // Shows a window built visible, unless something showed or hid it since.
  void show_built_window(const std::string& label);
  const Context& context() const { return *runtime.context; }

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Aborts, after an error record naming `caller`, when the calling thread is
  // not the main thread: GTK and WebKit are not thread-safe, and a release
  // build must not go on to corrupt them. A programming error, never an
  // outside condition.
  void require_main_thread(std::source_location caller = std::source_location::current()) const
      ASSERT_CAPABILITY(main_thread_role_);

  // Runs `task` on the main thread and returns its result: directly on the
  // main thread, else posted and waited for.
  template <class F>
  auto on_main(F task) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return task();
    struct Answer {
      kestrune::Mutex mutex;
      kestrune::CondVar ready;
      std::optional<R> value GUARDED_BY(mutex);
    };
    auto answer = std::make_shared<Answer>();
    auto posted = post_task([answer, task = std::move(task)]() mutable {
      R value = task();
      kestrune::MutexLock lock(answer->mutex);
      answer->value.emplace(std::move(value));
      answer->ready.notify_all();
    });
    if (!posted) return kestrune::fail(posted.error());
    kestrune::MutexLock lock(answer->mutex);
    while (!answer->value) {
      if (stopping_.load(std::memory_order_acquire)) return kestrune::fail("event loop is not running");
      answer->ready.wait_for(answer->mutex, std::chrono::milliseconds(50));
    }
    return std::move(*answer->value);
  }
  // Queues `task` for the main loop. Fails once the loop is ending.
  kestrune::Status post_task(std::function<void()> task);

  WindowEntry* find_window(std::string_view label);
  // Runs `body(entry, window)` on the main thread, or fails "window {} not
  // found".
  template <class F>
  auto with_window(std::string_view label, F body) -> std::invoke_result_t<F, WindowEntry*, GtkWindow*> {
    using R = std::invoke_result_t<F, WindowEntry*, GtkWindow*>;
    return on_main([&]() -> R {
      WindowEntry* entry = find_window(label);
      if (entry == nullptr) return kestrune::fail("window {} not found", label);
      return body(entry, GTK_WINDOW(entry->window));
    });
  }
  TrayEntry* find_tray(std::string_view id);
  // Runs `body` with the tray icon on the main thread, or fails "tray icon
  // {} not found".
  kestrune::Status with_tray(std::string_view id, const std::function<kestrune::Status(TrayEntry&)>& body);
  kestrune::Status build_window_on_main(const WindowConfig& config);
  kestrune::Status build_tray_on_main(TrayIconConfig config);
  void register_scheme();
  // Maps the window, at the position it had when hidden (or was given while
  // hidden).
  void show_window(WindowEntry& entry);
  // Starts (or extends) the settling after a change the backend asked for.
  static void settle_own_change(WindowEntry& entry);
  void end_loop(int code);

  std::thread::id main_thread_{};
  ThreadRole main_thread_role_;
  std::atomic<bool> stopping_{false};
  bool scheme_registered_ GUARDED_BY(main_thread_role_) = false;
  bool exiting_ GUARDED_BY(main_thread_role_) = false;  // the exit request was delivered
  int exit_code_ GUARDED_BY(main_thread_role_) = 0;
  std::filesystem::path executable_{};
  std::vector<std::string> arguments_{};  // this process's argv
  std::unique_ptr<SingleInstanceGuard> guard_{};
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_ GUARDED_BY(main_thread_role_){};
  std::map<std::string, std::unique_ptr<TrayEntry>, std::less<>> trays_ GUARDED_BY(main_thread_role_){};
};

// A pixbuf of the image's pixels, or null when it has none.
GdkPixbuf* make_pixbuf(const Image& image);

// Sets the class (WM_CLASS, instance and class name both `name`) of one of
// this process's X windows as it stands, realized and mapped or not: how a
// tray host (and a test) tells a tray icon apart. Does nothing off X11.
void set_x11_window_class(unsigned long xid, const std::string& name);

// Whether the default display can host a status icon: only X11 has the
// XEmbed system tray that GtkStatusIcon docks into. Elsewhere (Wayland) GTK
// makes the icon anyway and its updates fail with criticals.
bool display_hosts_status_icons();

// Routes GLib, GTK and WebKit log records into the logging facade, each
// with its log domain as the target ("Gtk", "GLib-GObject", ...).
void route_library_logs();

}  // namespace shell::gtk
