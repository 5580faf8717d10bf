// The portable half of every backend: handler dispatch and the page's
// command calls, with the shell's own commands.
#include "shell/backend.h"

#include <fmt/format.h>

#include "shell/acl.h"
#include "shell/context.h"

namespace shell {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace json = kestrune::json;

// All four methods hold `mutex_` while touching `pairs_`.
void EventListeners::add(std::string label, std::string event) {
  kestrune::MutexLock lock(mutex_);
  pairs_.emplace(std::move(label), std::move(event));
}

void EventListeners::remove(const std::string& label, const std::string& event) {
  kestrune::MutexLock lock(mutex_);
  pairs_.erase({label, event});
}

// Drops every event the label listens to.
void EventListeners::clear(const std::string& label) {
  kestrune::MutexLock lock(mutex_);
  std::erase_if(pairs_, [&](const auto& pair) { return pair.first == label; });
}

// Returns a copy of the labels, so the caller can use it after the lock is released.
std::vector<std::string> EventListeners::listening(std::string_view event) const {
  kestrune::MutexLock lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, name] : pairs_)
    if (name == event) labels.push_back(label);
  return labels;
}

Backend::~Backend() = default;

std::string command_not_found(std::string_view command) { return fmt::format("command {} not found", command); }

// The check for a following '/' stops a longer host that merely starts with LOCAL_ORIGIN from
// counting as local. Indexing past the prefix is in range because the URL is longer than
// LOCAL_ORIGIN whenever it starts with it and differs.
bool is_local_url(std::string_view url) {
  return url == LOCAL_ORIGIN || (url.starts_with(LOCAL_ORIGIN) && url[LOCAL_ORIGIN.size()] == '/');
}

// A remote page counts if any allow grant's origin matches it, whatever the command or window of
// that grant.
bool is_trusted_page(const Acl& acl, std::string_view url) {
  if (is_local_url(url)) return true;
  for (const auto& [command, grants] : acl.allowed)
    for (const Grant& grant : grants)
      if (grant.context.kind == PageKind::Remote && grant.context.origin && matches(*grant.context.origin, url))
        return true;
  return false;
}

// Without a setup hook this succeeds; a failing hook's error gets the prefix "setup: ".
Status Backend::run_setup() {
  if (!runtime.setup) return kestrune::ok();
  if (auto status = runtime.setup(app()); !status) return fail("setup: {}", status.error());
  return kestrune::ok();
}

// Handlers run in registration order and receive the same mutable event, so a later handler sees
// changes made by an earlier one.
void Backend::fire_window_event(const std::string& label, WindowEvent& event) {
  Window window(shared_from_this(), label);
  for (const auto& handler : runtime.window_event_handlers) handler(window, event);
}

void Backend::fire_run_event(const RunEvent& event) {
  if (runtime.run_event_handler) runtime.run_event_handler(app(), event);
}

namespace {

// A string member of the call's arguments.
Result<std::string> string_arg(const std::string& command, const json::Value& args, std::string_view key) {
  // Fails when the arguments are not an object, the key is missing, or its value is not a string.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fail("invalid args for command {}: `{}` must be a string", command, key);
}

// The shell's own commands. Empty when `command` is not one of them.
std::optional<Result<json::Value>> shell_command(Backend& backend, const std::string& label, const std::string& command,
                                                 const json::Value& args) {
  // Maps a successful status to a JSON null answer and passes errors through.
  auto done = [](Status status) -> Result<json::Value> {
    if (!status) return fail(status.error());
    return json::Value(nullptr);
  };
  // Listeners are keyed by the calling window's label, so unlisten only removes that window's
  // entry.
  if (command == "event.listen" || command == "event.unlisten") {
    TRY_ASSIGN(std::string event, string_arg(command, args, "event"));
    if (command == "event.listen") backend.runtime.listeners.add(label, std::move(event));
    else backend.runtime.listeners.remove(label, event);
    return json::Value(nullptr);
  }
  if (command == "event.emit") {
    TRY_ASSIGN(std::string event, string_arg(command, args, "event"));
    // A missing payload is sent as null.
    json::Value payload = args.contains("payload") ? args["payload"] : json::Value(nullptr);
    return done(backend.emit(event, payload));
  }
  if (command == "window.start_dragging") return done(backend.window_op(label, WindowOp::StartDrag));
  if (command == "window.toggle_maximize") return done(backend.window_op(label, WindowOp::ToggleMaximize));
  if (command == "webview.set_webview_zoom") {
    if (!args.is_object() || !args.contains("value") || !args["value"].is_number())
      return fail("invalid args for command {}: `value` must be a number", command);
    return done(backend.webview_set_zoom(label, args["value"].get<double>()));
  }
  // Dereferences the context only once the window commands have been ruled out; it is set by
  // `Builder::build`.
  const Context& context = *backend.runtime.context;
  if (command == "app.name") return json::Value(context.package_info.name);
  if (command == "app.version") return json::Value(to_string(context.package_info.version));
  // These notification commands are answered here only when the notification facility was
  // installed; otherwise they fall through to the app's handler.
  if (backend.runtime.notifications) {
    // Desktop notifications need no consent on Linux, so the page is always
    // told "granted".
    if (command == "notification.is_permission_granted") return json::Value(true);
    if (command == "notification.request_permission") return json::Value("granted");
    if (command == "notification.notify") {
      TRY_ASSIGN(std::string title, string_arg(command, args, "title"));
      // The body is optional and defaults to empty, but if present it must be a string.
      std::string body;
      if (args.contains("body")) {
        TRY_ASSIGN(body, string_arg(command, args, "body"));
      }
      return done(backend.notify(title, body));
    }
  }
  // An empty optional tells `handle_page_call` to try the app's own handler next.
  return std::nullopt;
}

}  // namespace

Result<json::Value> Backend::handle_page_call(const std::string& label, const std::string& url,
                                              const std::string& command, const json::Value& args) {
  // The page kind comes only from whether the URL is local.
  const Page page{.kind = is_local_url(url) ? PageKind::Local : PageKind::Remote, .url = url};
  // The ACL is checked first, so even the shell's own commands need a grant.
  TRY(check_command(runtime.context->acl, command, page, label));
  if (auto answer = shell_command(*this, label, command, args)) return std::move(*answer);
  if (runtime.invoke_handler) {
    // Arguments that are not an object reach the handler as an empty object.
    Invoke invoke{.command = command,
                  .args = args.is_object() ? args : json::Value::object(),
                  .window_label = label,
                  .url = url,
                  .app = app()};
    // A handler that returns empty leaves the command "not found".
    if (auto answer = runtime.invoke_handler(invoke)) return std::move(*answer);
  }
  return fail(command_not_found(command));
}

}  // namespace shell
