// The handles of shell/app.h forward to the backend. Their definitions stand
// apart from app.h's records because they need the whole backend, while the
// backend needs only the records and the handles' shape to hand them out.
#include "shell/app.h"

#include "shell/backend.h"
#include "shell/context.h"

namespace shell {

using kestrune::Result;
using kestrune::Status;

// ---- App ----------------------------------------------------------------------

App::App(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Each handle holds a shared pointer to the backend, keeping it alive while the handle exists.
Status App::emit(std::string_view event, const kestrune::json::Value& payload) const {
  return backend_->emit(event, payload);
}

// Existence is checked only now. The handle keeps just the label, and each later operation looks
// the label up in the backend again.
std::optional<Window> App::get_window(std::string_view label) const {
  if (!backend_->has_window(label)) return std::nullopt;
  return Window(backend_, std::string(label));
}

// A handle is returned only after the backend has built the window, and it uses the label from the
// config.
Result<Window> App::build_window(const WindowConfig& config) const {
  TRY(backend_->build_window(config));
  return Window(backend_, config.label);
}

Result<MenuItem> App::make_menu_item(std::string id, std::string text, bool enabled,
                                     std::optional<std::string> accelerator) const {
  // An empty id is refused before the backend is involved.
  if (id.empty()) return kestrune::fail("menu item id is empty");
  return backend_->make_menu_item(MenuItem{
      .id = std::move(id), .text = std::move(text), .enabled = enabled, .accelerator = std::move(accelerator)});
}

Result<Menu> App::make_menu(std::vector<MenuItem> items) const { return backend_->make_menu(Menu{std::move(items)}); }

Result<Image> App::decode_png(std::span<const std::uint8_t> bytes) const { return backend_->decode_png(bytes); }

Result<TrayIcon> App::build_tray(TrayIconConfig config) const {
  // The id is copied first because the config is moved into the backend.
  std::string id = config.id;
  TRY(backend_->build_tray(std::move(config)));
  return TrayIcon(backend_, std::move(id));
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  if (!backend_->has_tray(id)) return std::nullopt;
  return TrayIcon(backend_, std::string(id));
}

// Relies on `runtime.context`, which is set by `Builder::build`.
const Context& App::context() const { return *backend_->runtime.context; }

const PackageInfo& App::package_info() const { return context().package_info; }

Result<std::filesystem::path> App::resource_dir() const { return backend_->resource_dir(); }

Status App::show_application() const { return kestrune::ok(); }

// The task is handed to the backend's `post`, and its status is returned as is.
Status App::run_on_main_thread(std::function<void()> task) const { return backend_->post(std::move(task)); }

void App::exit(int code) const { backend_->exit(code); }

void App::relaunch() const { backend_->relaunch(); }

// ---- Window -------------------------------------------------------------------

Window::Window(std::shared_ptr<Backend> backend, std::string label)
    : backend_(std::move(backend)), label_(std::move(label)) {}

// These window operations go through the same `window_op` the page commands use.
Status Window::show() const { return backend_->window_op(label_, WindowOp::Show); }
Status Window::hide() const { return backend_->window_op(label_, WindowOp::Hide); }
Status Window::unminimize() const { return backend_->window_op(label_, WindowOp::Unminimize); }
Status Window::set_focus() const { return backend_->window_op(label_, WindowOp::Focus); }
Result<bool> Window::is_visible() const { return backend_->window_is_visible(label_); }
Result<bool> Window::is_minimized() const { return backend_->window_is_minimized(label_); }
Result<double> Window::scale_factor() const { return backend_->window_scale_factor(label_); }
Result<PhysicalSize> Window::inner_size() const { return backend_->window_inner_size(label_); }
Result<PhysicalPosition> Window::outer_position() const { return backend_->window_outer_position(label_); }
Status Window::set_size(LogicalSize size) const { return backend_->window_set_size(label_, size); }
Status Window::set_position(LogicalPosition position) const { return backend_->window_set_position(label_, position); }
// The label is not used; the backend's list of all monitors is returned.
Result<std::vector<Monitor>> Window::available_monitors() const { return backend_->monitors(); }
Status Window::eval(std::string_view script) const { return backend_->window_eval(label_, script); }
Status Window::navigate(std::string_view url) const { return backend_->window_navigate(label_, url); }

// ---- TrayIcon -----------------------------------------------------------------

TrayIcon::TrayIcon(std::shared_ptr<Backend> backend, std::string id)
    : backend_(std::move(backend)), id_(std::move(id)) {}

// Each tray operation names its icon by the id kept in the handle.
Status TrayIcon::set_icon(const Image& icon) const { return backend_->tray_set_icon(id_, icon); }
Status TrayIcon::set_icon_as_template(bool is_template) const { return backend_->tray_set_template(id_, is_template); }
Status TrayIcon::set_visible(bool visible) const { return backend_->tray_set_visible(id_, visible); }
Result<bool> TrayIcon::is_embedded() const { return backend_->tray_is_embedded(id_); }

}  // namespace shell
