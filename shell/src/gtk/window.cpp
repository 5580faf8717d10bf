// Windows with their web views: creation, operations, events, the page
// bridge and the embedded-asset scheme.
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "gtk_backend.h"
#include "shell/context.h"
#include "shell/page_scripts.h"

namespace shell::gtk {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

namespace {

constexpr std::string_view TARGET = "shell";

// "app" of "app://localhost".
std::string local_scheme() { return std::string(LOCAL_ORIGIN.substr(0, LOCAL_ORIGIN.find(':'))); }
std::string local_host() { return std::string(LOCAL_ORIGIN.substr(LOCAL_ORIGIN.find("://") + 3)); }

int logical_int(double value) { return static_cast<int>(std::lround(value)); }

// ---- Embedded assets ----

void finish(WebKitURISchemeRequest* request, guint status, std::string body, std::string_view type) {
  // The body moves to the heap so the GBytes can point into it without a copy. The free function
  // deletes the string when the last reference to the bytes drops, and the memory stream may hold
  // one after this function returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string full_type(type);
  // Only the media type goes to the response's content type: "text/plain; charset=utf-8" gives
  // "text/plain". Without a ';', find returns npos and the whole string is kept.
  std::string mime = full_type.substr(0, full_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header keeps the full value, parameters included, so a charset still reaches the page.
  soup_message_headers_replace(headers, "Content-Type", full_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here; the response and the stream keep what
  // they still need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Handles every request of the local scheme. The data is the backend that register_scheme passed
// along with this handler.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // An unparsable URI or one without a host leaves host empty, and the host check below then
  // fails.
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  // The root of the origin, with or without a slash, serves "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  // Assets are looked up only for the local host; any other host of the scheme gets a 404.
  const EmbeddedAsset* asset = host == local_host() ? find_asset(backend->context().assets, path) : nullptr;
  if (asset == nullptr) {
    finish(request, 404, "not found", "text/plain; charset=utf-8");
    return;
  }
  // A stored asset that fails to decompress is a server error, not a missing file. The error text
  // is both logged and sent as the 500 body.
  auto bytes = decompress(*asset);
  if (!bytes) {
    kestrune::log::error(TARGET, "{}", bytes.error());
    finish(request, 500, bytes.error(), "text/plain; charset=utf-8");
    return;
  }
  // The content type comes from the path after the root was mapped, so "/" is served as index.html
  // would be.
  finish(request, 200, std::move(*bytes), content_type(path));
}

// ---- Signal handlers ----

WindowEntry& entry_of(gpointer data) { return *static_cast<WindowEntry*>(data); }

// GTK reports logical coordinates, and they are multiplied by the integer scale factor: (100, 50)
// at scale 2 gives (200, 100).
PhysicalPosition physical_position(GtkWidget* window) {
  int x = 0, y = 0, scale = gtk_widget_get_scale_factor(window);
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  return {x * scale, y * scale};
}

// Each side is clamped at zero before the unsigned cast, so a negative value cannot wrap to a huge
// size.
PhysicalSize physical_size(GtkWidget* window) {
  int width = 0, height = 0, scale = gtk_widget_get_scale_factor(window);
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  return {static_cast<std::uint32_t>(std::max(0, width * scale)),
          static_cast<std::uint32_t>(std::max(0, height * scale))};
}

void fire(WindowEntry& entry, WindowEvent event) { entry.backend->fire_window_event(entry.label, event); }

// Returning TRUE keeps GTK from destroying the window. The window closes only if close_prevented
// is still false after the event has been fired.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEntry& entry = entry_of(data);
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  entry.backend->fire_window_event(entry.label, event);
  return event.close_prevented ? TRUE : FALSE;
}

// Destruction goes through on_window_destroyed, which drops the entry this data points to.
void on_destroy(GtkWidget*, gpointer data) {
  WindowEntry& entry = entry_of(data);
  entry.backend->on_window_destroyed(entry.label);
}

// How long the window manager may take to answer a size or position the
// backend asked for, and the quiet after its last configure event that
// counts as settled. Without an answer (the window already had that
// geometry) the settling ends after the first.
constexpr guint SETTLE_ANSWER_MS = 2000;
constexpr guint SETTLE_QUIET_MS = 300;

// Clears the id, so a zero settle_source means no settling is under way. G_SOURCE_REMOVE makes the
// timeout fire once.
gboolean end_settling(gpointer data) {
  entry_of(data).settle_source = 0;
  return G_SOURCE_REMOVE;
}

// Cancels settling at once, for instance when the user's own drag starts.
void stop_settling(WindowEntry& entry) {
  if (entry.settle_source != 0) g_source_remove(entry.settle_source);
  entry.settle_source = 0;
}

// Any earlier timeout is removed first, so each entry has at most one settling timer and its id is
// always the live one.
void restart_settling(WindowEntry& entry, guint ms) {
  if (entry.settle_source != 0) g_source_remove(entry.settle_source);
  entry.settle_source = g_timeout_add(ms, end_settling, &entry);
}

// A mouse button is held down: the window manager is moving or resizing the
// window for the user (by its frame, or for a drag the page started). The
// button state is the pointer's own, whoever holds the grab.
bool pointer_button_down(GtkWidget* widget) {
  // The pointer is read from the display's default seat. A window that is not realized, or a seat
  // without a pointer, counts as no button held.
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (window == nullptr || pointer == nullptr) return false;
  GdkModifierType state{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &state);
  // Only the left, middle and right buttons count as a drag in progress.
  return (state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  WindowEntry& entry = entry_of(data);
  // A hidden window's geometry is not reported.
  if (!gtk_widget_get_visible(widget)) return FALSE;
  PhysicalSize size = physical_size(widget);
  PhysicalPosition position = physical_position(widget);
  // Only what the user (or the window manager on the user's behalf) changes
  // is a resize or a move. A geometry this backend set, a restored one for
  // instance, comes back here while the window manager applies it; a drag
  // the user starts before that has settled ends the settling, or its
  // events would keep it going until the drag is over and the move would
  // never be reported.
  if (entry.settle_source != 0) {
    // Still settling and no button held, so this is the window manager answering the backend. The
    // geometry becomes the new baseline and is never reported, and the quiet period starts again.
    // For a resize, the 2000 ms wait ends at the first configure event, say at 150 ms; each later
    // event pushes the end 300 ms further on.
    if (!pointer_button_down(widget)) {
      entry.last_size = size;
      entry.last_position = position;
      restart_settling(entry, SETTLE_QUIET_MS);
      return FALSE;
    }
    // A held button means a user drag, so settling stops and this event falls through to be
    // reported.
    stop_settling(entry);
  }
  // Only a change from the last known geometry fires, so a configure event that moves nothing
  // reports nothing.
  if (size != entry.last_size) {
    entry.last_size = size;
    fire(entry, {.kind = WindowEventKind::Resized, .size = size});
  }
  if (position != entry.last_position) {
    entry.last_position = position;
    fire(entry, {.kind = WindowEventKind::Moved, .position = position});
  }
  // FALSE lets GTK's own configure handling go on.
  return FALSE;
}

// A new window is mapped when the loop next runs, not while it is built:
// the size and position a caller sets right after building it (a restored
// geometry) then reach the window manager with the first map, instead of as
// a move and a resize of a window it is still placing.
gboolean show_new_window(gpointer data) {
  // The unique_ptr takes over the pair allocated in build_window_on_main and frees it after this
  // single run. The label is looked up again, so a window destroyed before the idle callback runs
  // is simply skipped.
  auto* pending = static_cast<std::pair<GtkBackend*, std::string>*>(data);
  std::unique_ptr<std::pair<GtkBackend*, std::string>> owned(pending);
  (void)owned->first->show_built_window(owned->second);
  return G_SOURCE_REMOVE;
}

// The quit of the default application menu, in the form Linux programs
// give it: Ctrl+Q in any window. The window sees the key before its web view.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  // The default modifier mask leaves out lock keys such as Num Lock. Ctrl must be the only
  // modifier, so Ctrl+Shift+Q does not quit. Lowering the keyval lets "Q" with Caps Lock on match
  // too.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q) return FALSE;
  entry_of(data).backend->quit_from_menu();
  // TRUE stops the key here, so the web view never sees Ctrl+Q.
  return TRUE;
}

// FALSE lets GTK's own focus handling go on after the event is fired.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire(entry_of(data), {.kind = WindowEventKind::Focused, .focused = true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  fire(entry_of(data), {.kind = WindowEventKind::Focused, .focused = false});
  return FALSE;
}

// GTK scale factors are integers; the event carries this one as a double.
void on_scale_factor(GObject* widget, GParamSpec*, gpointer data) {
  fire(entry_of(data), {.kind = WindowEventKind::ScaleFactorChanged,
                        .scale_factor = static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(widget)))});
}

// Every press on the web view is remembered for a later StartDrag. Coordinates are truncated, not
// rounded, and FALSE lets the page still get the click.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  entry_of(data).last_press = WindowEntry::Press{.button = event->button,
                                                 .x_root = static_cast<gint>(event->x_root),
                                                 .y_root = static_cast<gint>(event->y_root),
                                                 .time = event->time};
  return FALSE;
}

// A committed load means a new document has replaced the old one in the view.
void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  // A new document starts without listeners.
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    WindowEntry& entry = entry_of(data);
    entry.backend->runtime.listeners.clear(entry.label);
  }
}

// The reply and its JS context are referenced before the command runs and released only after the
// answer is sent.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  WindowEntry& entry = entry_of(data);
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // The reply's JS context outlives this call only through our references:
  // a command may navigate or destroy the window.
  auto answer = entry.backend->on_page_message(entry, message);
  // A successful command's string goes back as the reply's value; a failure's text goes back as
  // the reply's error.
  if (answer) {
    JSCValue* result = jsc_value_new_string(context, answer->c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
  // TRUE tells WebKit that this reply has been answered.
  return TRUE;
}

// ---- Web content policy ----
//
// Pages save no files: every download is refused. The top frame goes
// without the user's doing only to the shell's own loads and to trusted
// pages (is_trusted_page), so no frame of another origin can take the
// window over. Navigations are judged when their response arrives, the
// first point at which WebKit says which frame a navigation is for.

constexpr std::size_t USER_NAVIGATIONS_KEPT = 8;

// Connected once, on the default context, by register_scheme.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  kestrune::log::warn(TARGET, "refused a download of {}", request ? webkit_uri_request_get_uri(request) : "?");
  webkit_download_cancel(download);
}

// Each call consumes one matching record, so a URI the user opened twice passes twice.
bool take_user_navigation(WindowEntry& entry, std::string_view uri) {
  auto found = std::find(entry.user_navigations.begin(), entry.user_navigations.end(), uri);
  if (found == entry.user_navigations.end()) return false;
  entry.user_navigations.erase(found);
  return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WindowEntry& entry = entry_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // Only user gestures are recorded. The list keeps the 8 most recent, and a 9th push drops the
    // oldest.
    if (webkit_navigation_action_is_user_gesture(action)) {
      entry.user_navigations.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      if (entry.user_navigations.size() > USER_NAVIGATIONS_KEPT) entry.user_navigations.pop_front();
    }
    return FALSE;  // new windows stay refused: nothing answers "create"
  }
  // Any other decision type is left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitResponsePolicyDecision* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
    // WebKit would save what it cannot show.
    kestrune::log::warn(TARGET, "refused a download of {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The record is consumed before the frame check, so a user navigation in a subframe cannot later
  // let a top-frame load of the same URI through.
  bool user_started = take_user_navigation(entry, uri);
  // Subframe responses are always allowed; only the top frame is guarded.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  // WebKit reports "http://host" as "http://host/".
  bool own = uri == entry.own_load || uri == entry.own_load + "/";
  if (user_started || own || is_trusted_page(entry.backend->context().acl, uri)) return FALSE;
  kestrune::log::warn(TARGET, "refused to take window {} to {}: the user did not start it", entry.label, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

// Returns nullptr for an empty image or one whose byte count is not width × height × 4; a 2×3
// image needs exactly 24 bytes. Otherwise the caller owns the returned reference.
GdkPixbuf* make_pixbuf(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf never points into the Image, and its row stride
  // of width × 4 means rows without padding.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Runs once per backend: scheme_registered_ makes any later call return at once.
void GtkBackend::register_scheme() {
  require_main_thread();
  if (scheme_registered_) return;
  scheme_registered_ = true;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  std::string scheme = local_scheme();
  // The backend goes in as user data, with no destroy notify, and serve_asset receives it on each
  // request.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, this, nullptr);
  // Local: pages of other schemes cannot load from it. Secure: its pages
  // are secure contexts, like https pages.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

WindowEntry* GtkBackend::find_window(std::string_view label) {
  require_main_thread();
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The entry is moved out of the map before erasing, so it lives until this function ends and is
// freed on return.
void GtkBackend::on_window_destroyed(const std::string& label) {
  require_main_thread();
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::unique_ptr<WindowEntry> entry = std::move(it->second);
  windows_.erase(it);
  // A pending settle timer is removed, or end_settling would run on a freed entry.
  if (entry->settle_source != 0) g_source_remove(entry->settle_source);
  // The web view and its content manager may still emit while they are
  // torn down; none of their handlers may see the freed entry.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->webview), entry.get());
  g_signal_handlers_disconnect_by_data(entry->webview, entry.get());
  g_signal_handlers_disconnect_by_data(entry->window, entry.get());
  // Listeners are cleared before Destroyed fires.
  runtime.listeners.clear(label);
  WindowEvent event{.kind = WindowEventKind::Destroyed};
  fire_window_event(label, event);
}

// A message that does not parse as a bridge request returns its parse error at once through
// TRY_ASSIGN.
Result<std::string> GtkBackend::on_page_message(WindowEntry& entry, const std::string& message) {
  require_main_thread();
  TRY_ASSIGN(BridgeRequest request, parse_bridge_request(message));
  // The label is copied because the command may destroy the window, and the entry with it.
  std::string label = entry.label;
  return bridge_reply(request.id, handle_page_call(label, request.url, request.command, request.args));
}

Status GtkBackend::build_window(const WindowConfig& config) {
  return on_main([&] { return build_window_on_main(config); });
}

Status GtkBackend::build_window_on_main(const WindowConfig& config) {
  require_main_thread();
  if (windows_.contains(config.label)) return fail("a window labelled {} already exists", config.label);
  std::string url = config.url.value;
  // App URLs lose their leading slashes and are put under the local origin: "//a/b" becomes
  // LOCAL_ORIGIN + "/a/b".
  if (config.url.kind == WebviewUrl::Kind::App) {
    while (url.starts_with('/')) url.erase(0, 1);
    url = std::string(LOCAL_ORIGIN) + "/" + url;
  } else if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return fail("invalid URL {}", url);
  }

  auto owned = std::make_unique<WindowEntry>();
  WindowEntry* entry = owned.get();
  entry->backend = this;
  entry->label = config.label;
  entry->config = config;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Without the global page API no script is injected and no message handler is registered, so the
  // page has no way to reach native code.
  if (context().config.app.global_page_api) {
    // A null world injects into the page's main world. Each script is injected only into the top
    // frame, at document start.
    auto add_script = [&](std::string_view source, const char* world) {
      std::string text(source);
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    };
    std::string world(BRIDGE_WORLD);
    std::string handler(BRIDGE_HANDLER);
    add_script(page_api_script(), nullptr);
    if (runtime.notifications) add_script(notification_api_script(), nullptr);
    add_script(relay_script(), world.c_str());
    // Only the relay's world can post to native code: the page's own world
    // and every iframe have no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), world.c_str());
    // The detailed signal name limits on_script_message to this one handler's messages.
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), entry);
  }
  // The web view uses the default context, so the local scheme and the download refusal registered
  // there apply to it.
  GtkWidget* webview = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "web-context",
                                               webkit_web_context_get_default(), nullptr));
  // Released once the web view holds the manager.
  g_object_unref(manager);
  entry->webview = WEBKIT_WEB_VIEW(webview);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  GtkWindow* gwindow = GTK_WINDOW(window);
  gtk_window_set_title(gwindow, config.title.c_str());
  // Logical sizes are rounded to whole pixels for GTK.
  const int width = logical_int(config.inner_size.width), height = logical_int(config.inner_size.height);
  gtk_window_set_default_size(gwindow, width, height);
  if (config.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = logical_int(config.min_inner_size->width);
    geometry.min_height = logical_int(config.min_inner_size->height);
    gtk_window_set_geometry_hints(gwindow, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gwindow, config.resizable);
  gtk_window_set_decorated(gwindow, config.decorations);
  // No pixbuf, from an empty or misshaped default icon, leaves the window with GTK's default icon.
  if (GdkPixbuf* pixbuf = make_pixbuf(context().default_window_icon)) {
    gtk_window_set_icon(gwindow, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), webview);

  // Without a configured position the window is centred in the primary monitor's work area, or in
  // the first monitor's. With no monitor it goes to (0, 0). An 800×600 window in a 1920×1040 work
  // area at (0, 0) goes to (560, 220).
  int x = 0, y = 0;
  if (config.position) {
    x = logical_int(config.position->x);
    y = logical_int(config.position->y);
  } else {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    if (primary != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(primary, &area);
      x = area.x + (area.width - width) / 2;
      y = area.y + (area.height - height) / 2;
    }
  }
  gtk_window_move(gwindow, x, y);

  // Every handler gets the entry pointer. It stays valid while windows_ owns the entry, and
  // on_window_destroyed disconnects all of them.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), entry);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), entry);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), entry);
  g_signal_connect(webview, "button-press-event", G_CALLBACK(on_button_press), entry);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), entry);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), entry);

  // The entry goes into the map before the load starts, so signals from the load find the window.
  windows_.emplace(config.label, std::move(owned));
  // own_load is recorded before loading, so on_decide_policy lets this first load through.
  entry->own_load = url;
  webkit_web_view_load_uri(entry->webview, url.c_str());
  gtk_widget_show(webview);
  // show_window moves the window here when it first shows, and window_outer_position reports this
  // position while the window is hidden.
  entry->hidden_position = std::make_pair(x, y);
  entry->show_pending = config.visible;
  // High idle priority maps the window before ordinary idle work but after the caller's immediate
  // geometry calls.
  if (config.visible)
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, show_new_window, new std::pair<GtkBackend*, std::string>(this, config.label),
                    nullptr);
  return kestrune::ok();
}

// Runs from show_new_window on the main loop, after any geometry the caller set once the build
// returned.
void GtkBackend::show_built_window(const std::string& label) {
  WindowEntry* entry = find_window(label);
  // Shown (or hidden on purpose) since it was built: nothing left to do.
  if (entry == nullptr || !entry->show_pending) return;
  show_window(*entry);
  if (entry->config.focused) gtk_window_present(GTK_WINDOW(entry->window));
}

// Clearing show_pending keeps a queued show_new_window from showing the window a second time.
void GtkBackend::show_window(WindowEntry& entry) {
  require_main_thread();
  entry.show_pending = false;
  if (entry.hidden_position) {
    gtk_window_move(GTK_WINDOW(entry.window), entry.hidden_position->first, entry.hidden_position->second);
    entry.hidden_position.reset();
  }
  // Mapped again, the window is placed anew: the window manager's answers
  // are not the user's moves.
  if (!gtk_widget_get_visible(entry.window)) settle_own_change(entry);
  gtk_widget_show(entry.window);
}

void GtkBackend::settle_own_change(WindowEntry& entry) { restart_settling(entry, SETTLE_ANSWER_MS); }

// A failure to run on the main thread reads as no window.
bool GtkBackend::has_window(std::string_view label) {
  auto found = on_main([&]() -> Result<bool> { return find_window(label) != nullptr; });
  return found && *found;
}

Status GtkBackend::window_op(std::string_view label, WindowOp op) {
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    switch (op) {
      case WindowOp::Show: show_window(*entry); break;
      case WindowOp::Hide:
        // Hiding cancels a first show still queued from build_window_on_main.
        entry->show_pending = false;
        if (gtk_widget_get_visible(entry->window)) {
          int x = 0, y = 0;
          // The position is saved before hiding, so the next show puts the window back where it
          // was.
          gtk_window_get_position(window, &x, &y);
          entry->hidden_position = std::make_pair(x, y);
          gtk_widget_hide(entry->window);
        }
        break;
      case WindowOp::Unminimize: gtk_window_deiconify(window); break;
      case WindowOp::Focus: gtk_window_present(window); break;
      case WindowOp::ToggleMaximize:
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
        break;
      case WindowOp::StartDrag:
        // A drag needs a press recorded by on_button_press, whose button, root coordinates and
        // time GTK uses to start the move.
        if (!entry->last_press) return fail("no pointer press to drag with");
        // The user's own move: whatever the window manager answers from now
        // on is reported, even before an earlier placement has settled.
        stop_settling(*entry);
        gtk_window_begin_move_drag(window, static_cast<gint>(entry->last_press->button), entry->last_press->x_root,
                                   entry->last_press->y_root, entry->last_press->time);
        break;
    }
    return kestrune::ok();
  });
}

Result<bool> GtkBackend::window_is_visible(std::string_view label) {
  return with_window(label,
                     [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Result<bool> {
                       return gtk_widget_get_visible(entry->window) != FALSE;
                     });
}

Result<bool> GtkBackend::window_is_minimized(std::string_view label) {
  return with_window(
      label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Result<bool> {
        GdkWindow* gdk_window = gtk_widget_get_window(entry->window);
        return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      });
}

Result<double> GtkBackend::window_scale_factor(std::string_view label) {
  return with_window(label,
                     [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Result<double> {
                       return static_cast<double>(gtk_widget_get_scale_factor(entry->window));
                     });
}

Result<PhysicalSize> GtkBackend::window_inner_size(std::string_view label) {
  return with_window(
      label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Result<PhysicalSize> {
        return physical_size(entry->window);
      });
}

Result<PhysicalPosition> GtkBackend::window_outer_position(std::string_view label) {
  return with_window(
      label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Result<PhysicalPosition> {
        // While hidden, the remembered logical position is reported, scaled the same way as a live
        // one.
        if (entry->hidden_position && !gtk_widget_get_visible(entry->window)) {
          int scale = gtk_widget_get_scale_factor(entry->window);
          return PhysicalPosition{entry->hidden_position->first * scale, entry->hidden_position->second * scale};
        }
        return physical_position(entry->window);
      });
}

Status GtkBackend::window_set_size(std::string_view label, LogicalSize size) {
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    // Each side is at least one pixel: a width of 0.3 rounds to 0 and becomes 1.
    const int width = std::max(1, logical_int(size.width)), height = std::max(1, logical_int(size.height));
    settle_own_change(*entry);
    gtk_window_resize(window, width, height);
    return kestrune::ok();
  });
}

Status GtkBackend::window_set_position(std::string_view label, LogicalPosition position) {
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    const int x = logical_int(position.x), y = logical_int(position.y);
    // A hidden window keeps the position too, so show_window places it there again when it maps.
    if (!gtk_widget_get_visible(entry->window)) entry->hidden_position = std::make_pair(x, y);
    settle_own_change(*entry);
    gtk_window_move(window, x, y);
    return kestrune::ok();
  });
}

// Each monitor's work area is scaled by its own factor. A display without monitors gives an empty
// list.
Result<std::vector<Monitor>> GtkBackend::monitors() {
  return on_main([&]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<Monitor> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      list.push_back(Monitor{
          .work_area_position = {area.x * scale, area.y * scale},
          .work_area_size = {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                             static_cast<std::uint32_t>(std::max(0, area.height * scale))},
          .scale_factor = static_cast<double>(scale),
      });
    }
    return list;
  });
}

Status GtkBackend::window_eval(std::string_view label, std::string_view script) {
  std::string text(script);
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    // The script runs without a callback, so its result or any error is not reported to the
    // caller.
    webkit_web_view_evaluate_javascript(entry->webview, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return kestrune::ok();
  });
}

// The URL is validated before going to the main thread, and own_load is set so the policy check
// lets this load through.
Status GtkBackend::window_navigate(std::string_view label, std::string_view url) {
  std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return fail("invalid URL {}", text);
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    entry->own_load = text;
    webkit_web_view_load_uri(entry->webview, text.c_str());
    return kestrune::ok();
  });
}

Status GtkBackend::webview_set_zoom(std::string_view label, double zoom) {
  // The negated test also rejects NaN, along with zero and negatives.
  if (!(zoom > 0)) return fail("invalid zoom {}", zoom);
  return with_window(label, [&]([[maybe_unused]] WindowEntry* entry, [[maybe_unused]] GtkWindow* window) -> Status {
    webkit_web_view_set_zoom_level(entry->webview, zoom);
    return kestrune::ok();
  });
}

}  // namespace shell::gtk
