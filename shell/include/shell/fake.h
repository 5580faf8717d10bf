// The recording fake backend, for unit tests (linked as kestrune_shell_fake).
//
// It records every call as one line of text in `calls()` (formats below),
// keeps a plain model of windows and tray icons that tests may script, fails
// chosen operations on request, and fires window, run, tray and menu events
// and page command calls into the installed handlers. Everything runs on the
// calling thread: a posted task runs at once, `exit` fires exit requested
// then exit at once. Safe from many threads (one lock).
//
// Call lines (numbers printed with fmt's "{}"):
//   "log_backend" "notifications" "updater" "single_instance" "start" "run"
//   "post" "exit 0" "relaunch" "resource_dir" "emit launcher://status {...compact json...}"
//   "notify TITLE BODY"
//   "build_window main" "window.show main" "window.hide main"
//   "window.unminimize main" "window.focus main" "window.toggle_maximize main"
//   "window.start_drag main" "window.is_visible main" "window.is_minimized main"
//   "window.scale_factor main" "window.inner_size main"
//   "window.outer_position main" "window.set_size main 960x640"
//   "window.set_position main 10,20" "monitors" "window.eval main SCRIPT"
//   "window.navigate main URL" "webview.set_zoom main 1.5"
//   "make_menu_item open" "make_menu open,quit" "decode_png"
//   "build_tray kestrune-tray" "tray.set_icon kestrune-tray"
//   "tray.set_template kestrune-tray false" "tray.set_visible kestrune-tray true"
//   "tray.is_embedded kestrune-tray"
// The operation name of a line is its first word; `fail_op` takes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "shell/backend.h"

namespace shell {

struct FakeWindow {
  WindowConfig config{};
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  double scale_factor = 1;
  PhysicalSize inner_size{};
  PhysicalPosition outer_position{};
  std::string url{};  // the address last loaded
  double zoom = 1;
};

struct FakeTray {
  TrayIconConfig config{};
  bool visible = true;
  bool embedded = true;  // a tray host shows it
};

struct FakeEmit {
  std::string event{};
  kestrune::json::Value payload{};
};

class FakeBackend : public Backend {
 public:
  // A fake with a default context (which grants pages nothing: build it
  // with a context to test command calls), one 1920x1080 monitor at scale 1
  // and no windows.
  FakeBackend();
  // The fake made by the last call of default_backend() in this process.
  static std::shared_ptr<FakeBackend> last_default();
  // The fakes default_backend() makes from now on keep run_loop going after
  // set-up until exit() is called, as a real event loop does (for a program
  // that runs the launcher whole on the fake).
  static void hold_default_loops();

  // ---- What happened
  std::vector<std::string> calls() const;
  // The call lines whose operation is `op` (first word).
  std::vector<std::string> calls(std::string_view op) const;
  void clear_calls();
  std::vector<FakeEmit> emits() const;
  std::optional<int> exit_code() const;  // set by exit()
  bool relaunched() const;

  // ---- Scripted answers
  // Every later call of `op` fails with `error` (until cleared).
  void fail_op(std::string op, std::string error);
  void clear_failures();
  void set_monitors(std::vector<Monitor> monitors);
  void set_resource_dir(std::filesystem::path dir);
  // Adds a window without going through build_window (nothing recorded).
  void add_window(FakeWindow window);
  void remove_window(const std::string& label);
  // Copies of the model; `update_window` edits it under the lock.
  std::optional<FakeWindow> window(const std::string& label) const;
  void update_window(const std::string& label, const std::function<void(FakeWindow&)>& edit);
  std::optional<FakeTray> tray(const std::string& id) const;
  void update_tray(const std::string& id, const std::function<void(FakeTray&)>& edit);

  // ---- Events into the installed handlers (on the calling thread)
  WindowEvent fire_window_event(const std::string& label, WindowEvent event);
  void fire_run_event(RunEvent event);
  void fire_tray_event(const std::string& tray_id, TrayIconEvent event);
  void fire_menu_event(const std::string& tray_id, const std::string& item_id);
  void fire_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // A page of `url` in window `label` calls `command`.
  kestrune::Result<kestrune::json::Value> invoke_from_page(const std::string& label, const std::string& url,
                                                           const std::string& command,
                                                           const kestrune::json::Value& args = {});

  // ---- Backend
  kestrune::Status install_logging() override;
  kestrune::Status install_notifications() override;
  kestrune::Status install_updater() override;
  kestrune::Status install_single_instance(SecondInstanceCallback callback) override;
  kestrune::Status start() override;
  // Runs the setup hook and returns: 1 when it fails, else the exit code
  // given to exit() during setup (or later, for a held loop), else 0.
  // Handlers stay installed for later fire_* calls.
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

 private:
  friend std::shared_ptr<Backend> default_backend();

  // Records `line` and returns the scripted failure of its operation, if any.
  kestrune::Status record(std::string line);
  template <class F>
  auto with_window(std::string line, std::string_view label, F edit) -> decltype(edit(std::declval<FakeWindow&>()));
  kestrune::Status with_tray(std::string line, std::string_view id, const std::function<void(FakeTray&)>& edit);

  mutable kestrune::Mutex mutex_;  // never held while a handler runs
  std::vector<std::string> calls_ GUARDED_BY(mutex_){};
  std::vector<FakeEmit> emits_ GUARDED_BY(mutex_){};
  std::map<std::string, std::string> failures_ GUARDED_BY(mutex_){};
  std::vector<Monitor> monitors_ GUARDED_BY(mutex_){};
  std::filesystem::path resource_dir_ GUARDED_BY(mutex_){};
  std::map<std::string, FakeWindow, std::less<>> windows_ GUARDED_BY(mutex_){};
  std::map<std::string, FakeTray, std::less<>> trays_ GUARDED_BY(mutex_){};
  SecondInstanceCallback second_instance_ GUARDED_BY(mutex_);
  std::optional<int> exit_code_ GUARDED_BY(mutex_){};
  bool relaunched_ GUARDED_BY(mutex_) = false;
  bool hold_loop_ GUARDED_BY(mutex_) = false;
  kestrune::CondVar exited_;  // signalled when exit_code_ is set
};

}  // namespace shell
