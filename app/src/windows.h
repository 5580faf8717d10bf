// windows: the launcher's only native window, the main window (label
// "main"). It creates the window on first use, brings it back to the front,
// reloads its page or points it at a new address, and keeps the window's
// size and position across runs in "window.json" in the application data
// directory.
//
// Saves happen at once on a close or exit request and 300 ms after the last
// of a burst of moves and resizes (the debounce counter `SAVE_GEN`). The
// saved geometry is applied when the window is created and when a hidden or
// minimised window whose live geometry is unusable is shown again, pulled
// into the work area of the monitor the saved rectangle overlaps most; while
// it is applied (`RESTORING`) every save and schedule request is dropped.
//
// Every function may be called from any thread: the shell carries window
// operations to the main thread. Sizes and positions are logical pixels.
//
// Log target of the module: "kestrune_lib::windows".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace kestrune::windows {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::windows";

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Kestrune";
// The launcher page, an application-local page of the embedded assets.
inline constexpr std::string_view LAUNCHER_PAGE = "index.html";
inline constexpr shell::LogicalSize DEFAULT_INNER_SIZE{1280, 840};
// The window's minimum inner size, and the lower bound of a loaded size.
inline constexpr shell::LogicalSize MIN_INNER_SIZE{960, 640};
// The least live inner size that is worth saving: one less than the minimum
// on each axis, so a window at its minimum survives rounding of the scale.
inline constexpr shell::LogicalSize MIN_USABLE_SIZE{959, 639};
// Where the standard window buttons are inset to (macOS; no effect here).
inline constexpr shell::LogicalPosition WINDOW_BUTTON_POSITION{14, 21};
inline constexpr std::chrono::milliseconds SAVE_DEBOUNCE{300};
inline constexpr std::string_view GEOMETRY_FILE = "window.json";
inline constexpr std::string_view RELOAD_SCRIPT = "window.location.reload()";

// The record saved in "window.json": the inner (content) size and the
// top-left corner of the outer frame, in logical pixels.
struct WindowGeometry {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// The geometry in the text of "window.json" as written, or as an array
// [width, height, x, y] of finite numbers; none when the text is unusable.
std::optional<WindowGeometry> parse_geometry(std::string_view text);

// Generation counter of geometry saves: every save and every accepted
// schedule request adds one; a waiting scheduled save goes ahead only while
// it still holds the latest generation. Never reset.
extern std::atomic<std::uint64_t> SAVE_GEN;
// Set only while apply_saved_geometry applies a loaded geometry.
extern std::atomic<bool> RESTORING;

// The launcher page as a window address.
shell::WebviewUrl launcher_page();

// Creates the main window on `url` (visible, focused, at the saved geometry
// or 1280 x 840 centred) unless it exists; an existing window is left alone
// whatever `url` is.
// Fails: "create main window: {shell's text}".
Status open_main_window(const shell::App& app, const shell::WebviewUrl& url);

// Brings the main window to the front, creating it on the launcher page when
// it is not open (a failure is logged at error "failed to open main window:
// {}"). A hidden or minimised window whose live geometry is unusable gets the
// saved geometry first. Never fails.
void show_main_window(const shell::App& app);

// Hands "window.location.reload()" to the main window's web view.
// Fails: "main window is not open"; "reload main window: {shell's text}".
Status reload_main_window(const shell::App& app);

// Loads the absolute `url` in the main window.
// Fails: "main window is not open"; "navigate main window: {shell's text}".
Status navigate_main_window(const shell::App& app, std::string_view url);

// Writes the main window's live geometry to "window.json" now, replacing the
// file whole (temporary file, flushed, renamed over it; a failed flush of
// the directory after the rename is a warning of its own, the file being
// saved). Does nothing while RESTORING is set, without a main window or with
// an unusable live geometry.
// Failures are logged at warn "failed to save window geometry: {}" with
// app_data_dir's text, "create data dir: {os message}" or the operating
// system's message alone.
void save_main_window_geometry(const shell::App& app);

// Saves `delay` later, unless another save or schedule request comes first.
// One waiting thread, started by the first request, serves every request:
// each replaces the one waiting and pushes the deadline back. Dropped while
// RESTORING is set. `delay` is SAVE_DEBOUNCE except in tests.
void schedule_save_main_window_geometry(shell::App app, std::chrono::milliseconds delay = SAVE_DEBOUNCE);

// The window's live geometry; none when a question fails, the scale factor
// is not a positive number, or the inner size is below MIN_USABLE_SIZE.
std::optional<WindowGeometry> read_geometry(const shell::Window& window);

// The saved geometry with its size raised to MIN_INNER_SIZE; none when there
// is no data directory or "window.json" is absent, unreadable or unusable.
std::optional<WindowGeometry> load_window_geometry();

// Applies the saved geometry to `window`, its position pulled into the work
// area of the monitor the saved rectangle overlaps most. Does nothing
// without a saved geometry; failures of the shell are ignored.
void apply_saved_geometry(const shell::Window& window);

}  // namespace kestrune::windows
