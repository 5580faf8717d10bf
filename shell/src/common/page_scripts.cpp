/*
 * Scripts and helpers for the bridge between page scripts and native code. A call from the page
 * goes out as a `__shell:request` event. The relay script, running in its own world, adds its own
 * `location.href` and posts the request to the `shell` message handler. `parse_bridge_request`
 * reads that message into a `BridgeRequest`, and `bridge_reply` builds the JSON that the relay
 * sends back as `__shell:reply`. The page matches that reply by `id` to its pending promise.
 * Native events reach page listeners through the script from `event_dispatch_script`, which calls
 * `__dispatch`.
 */
#include "shell/page_scripts.h"

namespace shell {
namespace json = kestrune::json;

// The page and the relay meet through two DOM events on the top document:
// "__shell:request" (page -> relay) and "__shell:reply" (relay -> page). Their
// details are JSON texts, which cross between worlds unchanged.
std::string_view page_api_script() {
  // The `window.__SHELL__` guard makes a second injection do nothing. Several local handlers may
  // share one event name: native code hears `event.listen` each time one is added, but hears
  // `event.unlisten` only when the last of them is removed (`forget` returns true only when the
  // name's map has become empty). If `event.listen` fails, the handler is dropped again. A handler
  // that throws is rethrown from a timer, so the other handlers still run.
  return R"js((function () {
  'use strict';
  if (window.__SHELL__) return;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;

  document.addEventListener('__shell:reply', function (e) {
    var reply;
    try { reply = JSON.parse(e.detail); } catch (err) { return; }
    var call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined ? null : args);
        if (text === undefined) throw new TypeError('arguments cannot be serialised');
      } catch (err) {
        reject(String((err && err.message) || err));
        return;
      }
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var request = '{"id":' + id + ',"cmd":' + JSON.stringify(String(cmd)) + ',"args":' + text + '}';
      document.dispatchEvent(new CustomEvent('__shell:request', { detail: request }));
    });
  }

  function forget(name, id) {
    var map = listeners.get(name);
    if (!map || !map.delete(id)) return false;
    if (map.size === 0) listeners.delete(name);
    return map.size === 0;
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    function unlisten() {
      return forget(name, id) ? invoke('event.unlisten', { event: name }) : Promise.resolve();
    }
    return invoke('event.listen', { event: name }).then(function () { return unlisten; }, function (err) {
      forget(name, id);
      throw err;
    });
  }

  function dispatch(event, payload) {
    var map = listeners.get(event);
    if (!map) return;
    Array.from(map.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  // An element with a valueless data-shell-drag-region is a handle of the
  // window: pressing the primary button on it and moving drags the window, a
  // double click maximises or restores it. The drag starts on the first
  // move, not on the press: once the window manager has the pointer, the
  // page would never see the second click of a double click.
  var pressed = false;
  document.addEventListener('mousedown', function (e) {
    var target = e.target;
    pressed = false;
    if (e.button !== 0 || !target || !target.getAttribute) return;
    if (target.getAttribute('data-shell-drag-region') !== '') return;
    e.preventDefault();
    if (e.detail === 2) invoke('window.toggle_maximize').catch(function () {});
    else pressed = true;
  });
  document.addEventListener('mousemove', function (e) {
    if (!pressed) return;
    pressed = false;
    if (e.buttons & 1) invoke('window.start_dragging').catch(function () {});
  });
  document.addEventListener('mouseup', function () { pressed = false; });

  window.__SHELL__ = {
    core: { invoke: invoke },
    event: {
      listen: listen,
      emit: function (event, payload) { return invoke('event.emit', { event: String(event), payload: payload }); }
    },
    app: {
      getName: function () { return invoke('app.name'); },
      getVersion: function () { return invoke('app.version'); }
    },
    window: {
      startDragging: function () { return invoke('window.start_dragging'); },
      toggleMaximize: function () { return invoke('window.toggle_maximize'); }
    },
    webview: {
      setZoom: function (value) { return invoke('webview.set_webview_zoom', { value: value }); }
    },
    __dispatch: dispatch
  };
})();
)js";
}

// Extends the object made by `page_api_script` and reuses its `invoke`.
std::string_view notification_api_script() {
  // Does nothing unless the page API script has already run. A plain string passed to
  // `sendNotification` becomes the title, with no body.
  return R"js((function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || shell.notification) return;
  var invoke = shell.core.invoke;
  shell.notification = {
    isPermissionGranted: function () { return invoke('notification.is_permission_granted'); },
    requestPermission: function () { return invoke('notification.request_permission'); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return invoke('notification.notify', { title: options.title, body: options.body });
    }
  };
})();
)js";
}

// The relay trusts nothing from the page but the command, its id and its
// arguments: the address comes from its own world's `location`.
std::string_view relay_script() {
  // The relay passes the native promise's resolved text on unchanged, so that text must already be
  // a full reply carrying the request's `id`, as `bridge_reply` makes. A rejection is turned into
  // an `ok: false` reply for the same id.
  return R"js((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var native = handlers && handlers.shell;
  if (!native) return;
  function reply(text) {
    document.dispatchEvent(new CustomEvent('__shell:reply', { detail: text }));
  }
  document.addEventListener('__shell:request', function (e) {
    if (typeof e.detail !== 'string') return;
    var request;
    try { request = JSON.parse(e.detail); } catch (err) { return; }
    if (!request || typeof request.id !== 'number') return;
    var message = JSON.stringify({ id: request.id, cmd: String(request.cmd), args: request.args, url: location.href });
    native.postMessage(message).then(reply, function (err) {
      reply(JSON.stringify({ id: request.id, ok: false, error: String(err) }));
    });
  });
})();
)js";
}

kestrune::Result<BridgeRequest> parse_bridge_request(std::string_view message) {
  auto malformed = [](std::string_view why) { return kestrune::fail("malformed bridge message: {}", why); };
  auto value = json::parse(message);
  if (!value) return malformed(value.error());
  if (!value->is_object()) return malformed("not an object");
  // All four fields are looked up before any type is checked; a null entry means the field is
  // absent, and a failed lookup ends the parse with its error.
  const json::Value* fields[4] = {};
  constexpr std::string_view NAMES[4] = {"id", "cmd", "url", "args"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto field = json::find_field(*value, NAMES[i]);
    if (!field) return malformed(field.error());
    fields[i] = *field;
  }
  // Binds names to the four slots in the order of `NAMES`.
  const auto [id, command, url, args] = fields;
  BridgeRequest request;
  // An `id` that is missing or is not an unsigned number is rejected.
  if (!id || !id->is_number_unsigned()) return malformed("`id` must be an unsigned integer");
  request.id = id->get<std::uint64_t>();
  if (!command || !command->is_string()) return malformed("`cmd` must be a string");
  // `url` is required because the relay always adds it from its own `location`.
  if (!url || !url->is_string()) return malformed("`url` must be a string");
  request.command = command->get<std::string>();
  request.url = url->get<std::string>();
  // `args` is optional here, and left at its default when absent. The page script always sends it,
  // as `null` when no arguments are given.
  if (args) request.args = *args;
  return request;
}

// For id 7 and a value of 3, the reply holds `id` 7, `ok` true and `value` 3. On failure it holds
// `ok` false and `error` set to the failure's text.
std::string bridge_reply(std::uint64_t id, const kestrune::Result<json::Value>& result) {
  json::Value reply = {{"id", id}, {"ok", result.has_value()}};
  if (result) reply["value"] = *result;
  else reply["error"] = result.error();
  return json::to_compact(reply);
}

// The event name is encoded as a JSON string, so quotes in it cannot end the literal. For `ready`
// with payload `{"n":1}` this gives
// `window.__SHELL__&&window.__SHELL__.__dispatch("ready",{"n":1});`. The `&&` guard makes the
// script do nothing on a page without the API.
std::string event_dispatch_script(std::string_view event, const json::Value& payload) {
  return "window.__SHELL__&&window.__SHELL__.__dispatch(" + json::to_compact(json::Value(std::string(event))) + "," +
         json::to_compact(payload) + ");";
}

}  // namespace shell
