// The application handle and the handles it gives out (windows, tray icons),
// with the plain records they take and return. This is what the launcher's
// code holds: an `App` is a shared pointer to the running backend, cheap to
// copy and usable from any thread.
//
// Threads: every operation may be called from any thread. The GTK backend
// carries it to the main thread; a question (anything returning a value)
// waits for its answer there, and a call made on the main thread runs
// directly, so nothing deadlocks. Operations fail with the shell's own error
// text once the event loop has ended or when the window or tray icon no
// longer exists ("window {} not found", "tray icon {} not found").
//
// Sizes: "physical" values are device pixels, "logical" values are physical
// divided by the scale factor of the window or monitor concerned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace shell {

class Backend;
class Window;
class TrayIcon;
struct Context;
struct PackageInfo;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// One monitor: the part of it that windows may use (without panels and
// docks), in physical pixels, and its scale factor.
struct Monitor {
  PhysicalPosition work_area_position{};
  PhysicalSize work_area_size{};
  double scale_factor = 1;
  bool operator==(const Monitor&) const = default;
};

// Where a window's web view goes: a page of the embedded assets
// (`App`, e.g. "index.html", served from LOCAL_ORIGIN) or an absolute URL.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value{};
  bool operator==(const WebviewUrl&) const = default;
};

// The origin the embedded assets are served from; pages of it are local.
inline constexpr std::string_view LOCAL_ORIGIN = "app://localhost";

// Settings of a new window with its web view. Sizes and the position are
// logical. Without a position the window is centred on the primary monitor.
struct WindowConfig {
  std::string label{};
  WebviewUrl url{};
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size{};
  std::optional<LogicalPosition> position{};
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  // macOS settings: accepted and kept, no effect on Linux.
  bool overlay_title_bar = false;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position{};
  bool accept_first_mouse = false;
};

// A decoded image: rows from the top, 8-bit RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba{};
  bool operator==(const Image&) const = default;
};

struct MenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  std::optional<std::string> accelerator{};
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items{};
  bool operator==(const Menu&) const = default;
};

// A chosen menu item.
struct MenuEvent {
  std::string id{};
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

// A pointer event on a tray icon. `button` is meaningful for clicks and
// double clicks, `button_state` for clicks.
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  std::string id{};
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
  PhysicalPosition position{};
};

class App;
using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const TrayIcon&, const TrayIconEvent&)>;

// A tray icon. Handlers run on the main thread. The icon lives until the
// process ends; the shell keeps it, so the caller need not.
struct TrayIconConfig {
  std::string id{};
  Image icon{};
  std::string tooltip{};
  std::optional<Menu> menu{};
  bool icon_as_template = false;  // accepted, no effect on Linux
  bool menu_on_left_click = false;
  MenuEventHandler on_menu_event{};
  TrayIconEventHandler on_icon_event{};
};

// The application handle.
class App {
 public:
  explicit App(std::shared_ptr<Backend> backend);

  // Sends `payload` to every page listening to `event`, from any thread.
  // Fails only once the event loop has ended.
  kestrune::Status emit(std::string_view event, const kestrune::json::Value& payload) const;

  // The window of that label, if it exists.
  std::optional<Window> get_window(std::string_view label) const;
  // Builds a window with its web view. Errors: "a window labelled {} already
  // exists", or the backend's own text. A window built visible appears when
  // the event loop next runs (or at an earlier show()), so that a size or
  // position set right after building it holds from its first appearance.
  kestrune::Result<Window> build_window(const WindowConfig& config) const;

  // The menu records, as the backend accepts them. Error: "menu item id is
  // empty", or the backend's own text.
  kestrune::Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled,
                                            std::optional<std::string> accelerator) const;
  kestrune::Result<Menu> make_menu(std::vector<MenuItem> items) const;
  // Decodes PNG bytes. Error: "decode image: {}".
  kestrune::Result<Image> decode_png(std::span<const std::uint8_t> bytes) const;
  // Builds a tray icon. Error: "a tray icon with id {} already exists", or
  // the backend's own text.
  kestrune::Result<TrayIcon> build_tray(TrayIconConfig config) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // The application context the shell was built from. Only valid once built.
  const Context& context() const;
  // The package information of that context (name, version...).
  const PackageInfo& package_info() const;
  // The directory holding the running executable (where the resources are
  // installed). Error: "resource dir: {}".
  kestrune::Result<std::filesystem::path> resource_dir() const;

  // Brings the application back after it was hidden. macOS only; a no-op here.
  kestrune::Status show_application() const;
  // Runs `task` on the main thread: later when called from another thread
  // (it never runs on the calling thread then), directly when called on the
  // main thread. Fails once the event loop has ended.
  kestrune::Status run_on_main_thread(std::function<void()> task) const;
  // Delivers exit requested then exit (with `code`) to the run-event handler
  // on the main thread and ends the event loop; `Application::run` then
  // returns `code`. (The quit of the shell's default application menu, which
  // is Ctrl+Q in any window of the GTK backend, delivers the exit alone and
  // ends the loop with code 0.)
  void exit(int code) const;
  // Must be called on the main thread. Closes the single-instance listener
  // (leaving its socket file), starts the executable again with this
  // process's arguments after the first, and ends this process with code 0
  // without exit events. Does not return (the fake records it and returns).
  void relaunch() const;

  Backend& backend() const { return *backend_; }

 private:
  std::shared_ptr<Backend> backend_{};
};

// A window handle (by label). Every operation fails with "window {} not
// found" once the window is gone.
class Window {
 public:
  Window(std::shared_ptr<Backend> backend, std::string label);

  const std::string& label() const { return label_; }
  App app() const { return App(backend_); }

  kestrune::Status show() const;
  kestrune::Status hide() const;
  kestrune::Status unminimize() const;
  kestrune::Status set_focus() const;
  kestrune::Result<bool> is_visible() const;
  kestrune::Result<bool> is_minimized() const;
  kestrune::Result<double> scale_factor() const;
  // The content size, without the frame.
  kestrune::Result<PhysicalSize> inner_size() const;
  // The top-left corner of the frame. A hidden window reports the position
  // it had when it was hidden.
  kestrune::Result<PhysicalPosition> outer_position() const;
  kestrune::Status set_size(LogicalSize size) const;
  kestrune::Status set_position(LogicalPosition position) const;
  kestrune::Result<std::vector<Monitor>> available_monitors() const;
  // Hands `script` to the web view's main world; the result is not awaited.
  kestrune::Status eval(std::string_view script) const;
  // Loads an absolute URL in the web view.
  kestrune::Status navigate(std::string_view url) const;

 private:
  std::shared_ptr<Backend> backend_{};
  std::string label_{};
};

// A tray icon handle (by id).
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<Backend> backend, std::string id);

  const std::string& id() const { return id_; }
  App app() const { return App(backend_); }

  kestrune::Status set_icon(const Image& icon) const;
  kestrune::Status set_icon_as_template(bool is_template) const;  // accepted, no effect on Linux
  kestrune::Status set_visible(bool visible) const;
  // Whether a tray host shows the icon. Without one (a desktop with no
  // status area) the icon exists but nobody can click it or open its menu.
  kestrune::Result<bool> is_embedded() const;

 private:
  std::shared_ptr<Backend> backend_{};
  std::string id_{};
};

}  // namespace shell
