// Tray icons, their menus, and PNG decoding.
//
// GtkStatusIcon is deprecated in GTK 3, but it is the GTK 3 tray icon (XEmbed
// system tray) that reports which mouse button went down or up, which the
// icon events need. Its deprecation warnings are silenced for this file only.
//
// Where the display has no XEmbed tray (Wayland) no status icon is made: the
// tray icon is kept as its settings alone and reports itself not embedded,
// as an icon that no tray host shows does on X11, so the application treats
// the desktop as one without a tray.
#include <cmath>

#include "base/log.h"
#include "gtk_backend.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace shell::gtk {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

namespace {

constexpr std::string_view TARGET = "shell";
constexpr const char* ITEM_ID_KEY = "shell-menu-item-id";

TrayEntry& entry_of(gpointer data) { return *static_cast<TrayEntry*>(data); }

// Icon events tell left, right and middle apart; other buttons (side
// buttons such as "back") are not reported, so that their release is never
// taken for a left one.
bool reported_button(guint button) { return button >= 1 && button <= 3; }

MouseButton button_of(guint button) {
  switch (button) {
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return MouseButton::Left;
  }
}

TrayIconEvent icon_event(TrayIconEventKind kind, const GdkEventButton* event, MouseButtonState state) {
  return TrayIconEvent{.kind = kind,
                       .button = button_of(event->button),
                       .button_state = state,
                       .position = {static_cast<std::int32_t>(std::lround(event->x_root)),
                                    static_cast<std::int32_t>(std::lround(event->y_root))}};
}

void popup_menu(TrayEntry& entry, const GdkEventButton* event) {
  if (entry.menu == nullptr) return;
  gtk_menu_popup_at_pointer(GTK_MENU(entry.menu), reinterpret_cast<const GdkEvent*>(event));
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  TrayEntry& entry = entry_of(data);
  if (!reported_button(event->button)) return TRUE;
  if (event->type == GDK_2BUTTON_PRESS) {
    entry.backend->on_tray_event(entry, icon_event(TrayIconEventKind::DoubleClick, event, MouseButtonState::Down));
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  entry.backend->on_tray_event(entry, icon_event(TrayIconEventKind::Click, event, MouseButtonState::Down));
  if (event->button == 3 || (event->button == 1 && entry.config.menu_on_left_click)) popup_menu(entry, event);
  return TRUE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  TrayEntry& entry = entry_of(data);
  if (!reported_button(event->button)) return TRUE;
  entry.backend->on_tray_event(entry, icon_event(TrayIconEventKind::Click, event, MouseButtonState::Up));
  return TRUE;
}

void on_activate_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  TrayEntry& entry = entry_of(data);
  entry.backend->on_menu_item(entry, id ? id : "");
}

}  // namespace

TrayEntry* GtkBackend::find_tray(std::string_view id) {
  require_main_thread();
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

void GtkBackend::on_tray_event(TrayEntry& entry, const TrayIconEvent& event) {
  require_main_thread();
  if (!entry.config.on_icon_event) return;
  TrayIconEvent copy = event;
  copy.id = entry.config.id;
  entry.config.on_icon_event(TrayIcon(shared_from_this(), entry.config.id), copy);
}

void GtkBackend::on_menu_item(TrayEntry& entry, const std::string& id) {
  require_main_thread();
  if (entry.config.on_menu_event) entry.config.on_menu_event(app(), MenuEvent{id});
}

// Menu records need nothing of GTK until a tray icon shows them.
Result<MenuItem> GtkBackend::make_menu_item(MenuItem item) { return item; }
Result<Menu> GtkBackend::make_menu(Menu menu) { return menu; }

Result<Image> GtkBackend::decode_png(std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader != nullptr && gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error))
    gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = error == nullptr && loader != nullptr ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string message = error ? error->message : "no image";
    g_clear_error(&error);
    if (loader) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
    return fail("decode image: {}", message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy, with alpha whatever the source
  g_object_unref(loader);
  Image image{.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba)),
              .height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba))};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const guint8* start = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
    image.rgba.insert(image.rgba.end(), start, start + std::size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

Status GtkBackend::build_tray(TrayIconConfig config) {
  return on_main([&] { return build_tray_on_main(std::move(config)); });
}

Status GtkBackend::build_tray_on_main(TrayIconConfig config) {
  require_main_thread();
  if (trays_.contains(config.id)) return fail("a tray icon with id {} already exists", config.id);
  auto owned = std::make_unique<TrayEntry>();
  TrayEntry* entry = owned.get();
  entry->backend = this;
  entry->config = std::move(config);
  if (!display_hosts_status_icons()) {
    kestrune::log::info(TARGET, "no tray icon {}: the display has no system tray", entry->config.id);
    trays_.emplace(entry->config.id, std::move(owned));
    return kestrune::ok();
  }

  GdkPixbuf* pixbuf = make_pixbuf(entry->config.icon);
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (pixbuf) g_object_unref(pixbuf);
  entry->status_icon = G_OBJECT(icon);
  // Not gtk_status_icon_set_name: it would hide, unrealize and show again
  // the icon that its construction has just shown, and that churn, while
  // the tray host embeds the icon, leaves GDK thawing updates it never froze
  // (a critical "gdk_window_thaw_toplevel_updates" record on most starts).
  set_x11_window_class(gtk_status_icon_get_x11_window_id(icon), entry->config.id);
  gtk_status_icon_set_title(icon, entry->config.tooltip.c_str());
  if (!entry->config.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon, entry->config.tooltip.c_str());

  if (entry->config.menu) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : entry->config.menu->items) {
      // Keyboard shortcuts have no meaning in a tray menu here; they are
      // accepted and not shown.
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), ITEM_ID_KEY, g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate_item), entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    entry->menu = GTK_WIDGET(g_object_ref_sink(menu));
  }
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), entry);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), entry);
  gtk_status_icon_set_visible(icon, TRUE);
  trays_.emplace(entry->config.id, std::move(owned));
  return kestrune::ok();
}

bool GtkBackend::has_tray(std::string_view id) {
  auto found = on_main([&]() -> Result<bool> { return find_tray(id) != nullptr; });
  return found && *found;
}

Status GtkBackend::with_tray(std::string_view id, const std::function<Status(TrayEntry&)>& body) {
  return on_main([&]() -> Status {
    TrayEntry* entry = find_tray(id);
    if (entry == nullptr) return fail("tray icon {} not found", id);
    return body(*entry);
  });
}

Status GtkBackend::tray_set_icon(std::string_view id, const Image& icon) {
  return with_tray(id, [&](TrayEntry& entry) -> Status {
    GdkPixbuf* pixbuf = make_pixbuf(icon);
    if (pixbuf == nullptr) return fail("set tray icon: the image has no pixels");
    if (entry.status_icon != nullptr) gtk_status_icon_set_from_pixbuf(GTK_STATUS_ICON(entry.status_icon), pixbuf);
    g_object_unref(pixbuf);
    entry.config.icon = icon;
    return kestrune::ok();
  });
}

// Template images are a macOS notion: the flag is kept and has no effect.
Status GtkBackend::tray_set_template(std::string_view id, bool is_template) {
  return with_tray(id, [&](TrayEntry& entry) -> Status {
    entry.config.icon_as_template = is_template;
    return kestrune::ok();
  });
}

Status GtkBackend::tray_set_visible(std::string_view id, bool visible) {
  return with_tray(id, [&](TrayEntry& entry) -> Status {
    if (entry.status_icon != nullptr) gtk_status_icon_set_visible(GTK_STATUS_ICON(entry.status_icon), visible);
    return kestrune::ok();
  });
}

Result<bool> GtkBackend::tray_is_embedded(std::string_view id) {
  return on_main([&]() -> Result<bool> {
    TrayEntry* entry = find_tray(id);
    if (entry == nullptr) return fail("tray icon {} not found", id);
    return entry->status_icon != nullptr && gtk_status_icon_is_embedded(GTK_STATUS_ICON(entry->status_icon)) != FALSE;
  });
}

}  // namespace shell::gtk

#pragma GCC diagnostic pop
