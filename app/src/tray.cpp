/*
 * Builds the launcher's tray icon with its two-item menu and routes its menu picks and clicks to
 * the main window or to exit. install_tray makes the menu items, the menu, the decoded icon and
 * the tray in that order, stopping at the first failure. It then starts a detached thread that
 * sleeps and posts refresh_tray to the main thread twice. refresh_tray and tray_is_shown look the
 * icon up again by TRAY_ID rather than holding the returned handle.
 */
#include "tray.h"

#include <string>
#include <thread>

#include "base/thread.h"
#include "context/context.h"
#include "windows.h"

namespace kestrune::tray {

Result<shell::TrayIcon> install_tray(const shell::App& app, RefreshDelays delays) {
  TRY_ASSIGN(shell::MenuItem open, app.make_menu_item(std::string(OPEN_ITEM_ID), std::string(OPEN_ITEM_TEXT),
                                                      /*enabled=*/true, std::nullopt));
  TRY_ASSIGN(shell::MenuItem quit, app.make_menu_item(std::string(QUIT_ITEM_ID), std::string(QUIT_ITEM_TEXT),
                                                      /*enabled=*/true, std::nullopt));
  TRY_ASSIGN(shell::Menu menu, app.make_menu({std::move(open), std::move(quit)}));
  // The bytes are fixed at build time and always decode.
  TRY_ASSIGN(shell::Image icon, app.decode_png(context::app_icon_png()));
  TRY_ASSIGN(shell::TrayIcon tray, app.build_tray({
                                       .id = std::string(TRAY_ID),
                                       .icon = std::move(icon),
                                       .tooltip = std::string(TOOLTIP),
                                       .menu = std::move(menu),
                                       .icon_as_template = false,
                                       .menu_on_left_click = false,
                                       .on_menu_event = handle_tray_menu_event,
                                       .on_icon_event = handle_tray_click,
                                   }));
  // The refresh thread starts only once the tray exists; since refresh_tray looks the icon up by
  // id, a tray gone by then just makes it return.
  spawn_detached([app, delays] { tray_refresh_thread(app, delays); });
  return tray;
}

void handle_tray_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id == QUIT_ITEM_ID) {
    app.exit(0);
  } else if (event.id == OPEN_ITEM_ID) {
    windows::show_main_window(app);
  }
}

void handle_tray_click(const shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
  // Only the release of the left button passes, so a press alone shows nothing.
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
      event.button_state == shell::MouseButtonState::Up)
    windows::show_main_window(tray.app());
}

bool tray_is_shown(const shell::App& app) {
  std::optional<shell::TrayIcon> tray = app.tray_by_id(TRAY_ID);
  // A failed is_embedded question yields true through value_or; only an explicit false or a
  // missing icon gives false.
  return tray && tray->is_embedded().value_or(true);
}

void tray_refresh_thread(shell::App app, RefreshDelays delays) {
  // The delays add up: with the defaults the refreshes come about 300 ms and 1800 ms after the
  // thread starts.
  for (std::chrono::milliseconds delay : {delays.first, delays.second}) {
    std::this_thread::sleep_for(delay);
    (void)app.run_on_main_thread([app] { refresh_tray(app); });
  }
}

void refresh_tray(const shell::App& app) {
  std::optional<shell::TrayIcon> tray = app.tray_by_id(TRAY_ID);
  if (!tray) return;
  // A failed decode skips only the image; the template flag and visibility are still set.
  if (auto icon = app.decode_png(context::app_icon_png()); icon) (void)tray->set_icon(*icon);
  (void)tray->set_icon_as_template(false);
  (void)tray->set_visible(true);
}

}  // namespace kestrune::tray
