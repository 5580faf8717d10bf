// The platform boundary: the one abstract interface of the program. A
// backend (GTK in shell/src/gtk, the recording fake in shell/src/fake)
// implements the virtual operations; the portable state every backend shares
// (the context, the installed handlers, the event listeners) and the portable
// steps (dispatching a page's command call, firing events to the handlers)
// live in the base class.
//
// The launcher's code does not include this header: it uses App, Window,
// TrayIcon and Builder, which forward here.
//
// Contract of every virtual operation: callable from any thread; a backend
// with a main thread carries the call there and, for a question, waits for
// the answer (directly when already on the main thread).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "shell/acl.h"
#include "shell/app.h"
#include "shell/handlers.h"

namespace shell {

enum class WindowOp { Show, Hide, Unminimize, Focus, ToggleMaximize, StartDrag };

// Which pages listen to which events: (window label, event name) pairs.
// Pages register through the "event listen" command; a page's listeners are
// dropped when its window loads a new document.
class EventListeners {
 public:
  void add(std::string label, std::string event);
  void remove(const std::string& label, const std::string& event);
  void clear(const std::string& label);
  // The labels of the windows with at least one listener for `event`.
  std::vector<std::string> listening(std::string_view event) const;

 private:
  mutable kestrune::Mutex mutex_;  // taken by every member
  std::set<std::pair<std::string, std::string>> pairs_ GUARDED_BY(mutex_);
};

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  virtual ~Backend();

  // ---- Facilities, in the order the builder registers them.
  virtual kestrune::Status install_logging() = 0;
  virtual kestrune::Status install_notifications() = 0;
  // After the builder has read the "updater" settings (see updater.h).
  virtual kestrune::Status install_updater() = 0;
  // May end the process with code 0 (a running instance took the hand-over).
  virtual kestrune::Status install_single_instance(SecondInstanceCallback callback) = 0;
  // Opens the display and whatever the backend needs before windows exist.
  virtual kestrune::Status start() = 0;
  // Runs the setup hook (see run_setup) and the event loop; returns the
  // exit code.
  virtual int run_loop() = 0;

  // ---- Application
  virtual kestrune::Status post(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;
  virtual void relaunch() = 0;
  virtual kestrune::Status emit(std::string_view event, const kestrune::json::Value& payload) = 0;
  virtual kestrune::Result<std::filesystem::path> resource_dir() = 0;
  virtual kestrune::Status notify(const std::string& title, const std::string& body) = 0;

  // ---- Windows (by label)
  virtual kestrune::Status build_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual kestrune::Status window_op(std::string_view label, WindowOp op) = 0;
  virtual kestrune::Result<bool> window_is_visible(std::string_view label) = 0;
  virtual kestrune::Result<bool> window_is_minimized(std::string_view label) = 0;
  virtual kestrune::Result<double> window_scale_factor(std::string_view label) = 0;
  virtual kestrune::Result<PhysicalSize> window_inner_size(std::string_view label) = 0;
  virtual kestrune::Result<PhysicalPosition> window_outer_position(std::string_view label) = 0;
  virtual kestrune::Status window_set_size(std::string_view label, LogicalSize size) = 0;
  virtual kestrune::Status window_set_position(std::string_view label, LogicalPosition position) = 0;
  virtual kestrune::Result<std::vector<Monitor>> monitors() = 0;
  virtual kestrune::Status window_eval(std::string_view label, std::string_view script) = 0;
  virtual kestrune::Status window_navigate(std::string_view label, std::string_view url) = 0;
  virtual kestrune::Status webview_set_zoom(std::string_view label, double zoom) = 0;

  // ---- Tray and menus (by id)
  virtual kestrune::Result<MenuItem> make_menu_item(MenuItem item) = 0;
  virtual kestrune::Result<Menu> make_menu(Menu menu) = 0;
  virtual kestrune::Result<Image> decode_png(std::span<const std::uint8_t> bytes) = 0;
  virtual kestrune::Status build_tray(TrayIconConfig config) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual kestrune::Status tray_set_icon(std::string_view id, const Image& icon) = 0;
  virtual kestrune::Status tray_set_template(std::string_view id, bool is_template) = 0;
  virtual kestrune::Status tray_set_visible(std::string_view id, bool visible) = 0;
  virtual kestrune::Result<bool> tray_is_embedded(std::string_view id) = 0;

  // ---- Portable state, written by the builder before the loop runs and
  // only read afterwards (the listeners have their own lock).
  struct Runtime {
    std::shared_ptr<const Context> context;
    SetupHook setup;
    CommandHandler invoke_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    RunEventHandler run_event_handler;
    bool notifications = false;
    bool updater = false;
    EventListeners listeners;
  };
  Runtime runtime;

  App app() { return App(shared_from_this()); }

  // ---- Portable steps a backend calls (on its main thread).

  // Runs the setup hook, if any. Error: "setup: {}" with the hook's text.
  kestrune::Status run_setup();
  // Hands `event` to every window-event handler, in registration order.
  void fire_window_event(const std::string& label, WindowEvent& event);
  void fire_run_event(const RunEvent& event);
  // One command call from a page: the permission check by the page's
  // address and window label ("Command {} not allowed by ACL"), then the
  // shell's own commands, then the launcher's dispatcher ("command {} not
  // found" when no one handles it). `args` must be an object or null.
  kestrune::Result<kestrune::json::Value> handle_page_call(const std::string& label, const std::string& url,
                                                           const std::string& command,
                                                           const kestrune::json::Value& args);
};

// Whether `url` is a page of the embedded assets (LOCAL_ORIGIN).
bool is_local_url(std::string_view url);

// Whether the top frame of a window may go to `url` without the user's
// doing: pages of the embedded assets, and pages of the remote origins that
// the command grants name. Any other page is opened only by the user (a
// click) or by the application itself.
bool is_trusted_page(const Acl& acl, std::string_view url);

}  // namespace shell
