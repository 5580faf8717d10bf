// The little the backend does on X11 directly. Apart from the rest, since
// Xlib's headers define macros (Status among them) that clash with ours.
#include <gdk/gdkx.h>

#include <string>

namespace shell::gtk {

bool display_hosts_status_icons() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

void set_x11_window_class(unsigned long xid, const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* window = gdk_x11_window_lookup_for_display(GDK_X11_DISPLAY(display), xid);
  if (window == nullptr) return;
  // WM_CLASS holds the instance name and the class name, each ending in NUL.
  const std::string value = name + '\0' + name + '\0';
  gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                      static_cast<gint>(value.size()));
}

}  // namespace shell::gtk
