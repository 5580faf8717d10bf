// tray: the launcher's icon in the system's status area, with a menu of two
// items ("Open Kestrune" brings the main window back, "Quit" ends the
// launcher); a released left click also brings the main window back. Shortly
// after it is built a short-lived thread applies the icon twice more. The
// module writes no log records.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace kestrune::tray {

inline constexpr std::string_view TRAY_ID = "kestrune-tray";
inline constexpr std::string_view TOOLTIP = "Kestrune";
inline constexpr std::string_view OPEN_ITEM_ID = "open";
inline constexpr std::string_view OPEN_ITEM_TEXT = "Open Kestrune";
inline constexpr std::string_view QUIT_ITEM_ID = "quit";
inline constexpr std::string_view QUIT_ITEM_TEXT = "Quit";

// When the refresh thread applies the icon again: after `first`, then
// `second` later. Shortened only in tests.
struct RefreshDelays {
  std::chrono::milliseconds first{300};
  std::chrono::milliseconds second{1500};
};

// Builds the tray icon "kestrune-tray" (the embedded 32 x 32 icon, tooltip
// "Kestrune", not a template image, menu on a right click only) and starts
// tray_refresh_thread. Fails with the shell's own text when it cannot make a
// menu item, the menu or the icon; nothing is started then.
Result<shell::TrayIcon> install_tray(const shell::App& app, RefreshDelays delays = {});

// Menu handler: "quit" exits the application with code 0, "open" shows the
// main window; any other id is ignored.
void handle_tray_menu_event(const shell::App& app, const shell::MenuEvent& event);

// Icon handler: a click whose left button went up shows the main window;
// every other event is ignored.
void handle_tray_click(const shell::TrayIcon& tray, const shell::TrayIconEvent& event);

// Whether a tray host shows the icon "kestrune-tray", so that its menu and
// clicks can reach the launcher. False without the icon and on a desktop
// without a tray host; a failed question counts as shown.
bool tray_is_shown(const shell::App& app);

// Runs on its own thread: waits, posts refresh_tray to the main thread,
// waits again, posts it once more. Failed posts are ignored.
void tray_refresh_thread(shell::App app, RefreshDelays delays = {});

// On the main thread: sets the icon's image again, switches the template
// flag off and makes the icon visible. Does nothing without the tray icon;
// every failure is ignored.
void refresh_tray(const shell::App& app);

}  // namespace kestrune::tray
