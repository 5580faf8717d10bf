// The scripts the shell puts into every top-level page, and the script that
// delivers an event to a page.
//
// Two worlds take part. The page's own (main) world gets `window.__SHELL__`:
//   core.invoke(name, args) -> Promise   resolved with the command's JSON
//                                        result, rejected with its error text
//   event.listen(name, handler) -> Promise<unlisten>   handler({event, id, payload})
//   event.emit(name, payload), app.getName(), app.getVersion(),
//   window.startDragging(), window.toggleMaximize(), webview.setZoom(value)
// and the drag handling of elements carrying `data-shell-drag-region`.
// Arguments are serialised with JSON in the page, so a value that cannot be
// serialised rejects the call at once.
//
// The relay runs in an isolated world (BRIDGE_WORLD) of the top frame only,
// where the page's scripts cannot reach it and where the native message
// handler is registered: it forwards each request with the frame's true
// address (`location.href` of its own world) and hands the reply back. Pages
// inside iframes get neither script.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace shell {

// The isolated world of the relay and the name of the native message handler.
inline constexpr std::string_view BRIDGE_WORLD = "shell-bridge";
inline constexpr std::string_view BRIDGE_HANDLER = "shell";

// The main-world page API.
std::string_view page_api_script();
// The notification facility's page API, added to `__SHELL__`
// (`notification.isPermissionGranted()`, `.requestPermission()`,
// `.sendNotification(title | {title, body})`).
std::string_view notification_api_script();
// The relay, for BRIDGE_WORLD.
std::string_view relay_script();

// One request as the relay hands it to native code.
// The JSON value's destructor may allocate; failing there ends the program, as in
// any destructor.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct BridgeRequest {
  std::uint64_t id = 0;
  std::string command{};
  kestrune::json::Value args{};  // an object, or null when the page passed none
  std::string url{};             // the top frame's address
};

// Reads the relay's message. Error: "malformed bridge message: {}".
kestrune::Result<BridgeRequest> parse_bridge_request(std::string_view message);
// The reply the relay hands back to the page.
std::string bridge_reply(std::uint64_t id, const kestrune::Result<kestrune::json::Value>& result);

// Main-world script that delivers one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const kestrune::json::Value& payload);

}  // namespace shell
