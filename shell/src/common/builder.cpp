// The builder sequences the facilities, then hands the running application out.
#include "shell/builder.h"

#include "shell/backend.h"
#include "shell/context.h"
#include "shell/updater.h"

namespace shell {

using kestrune::Result;
using kestrune::Status;

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

Builder& Builder::log_backend() {
  facilities_.push_back([](Backend& backend) { return backend.install_logging(); });
  return *this;
}

Builder& Builder::notifications() {
  facilities_.push_back([](Backend& backend) { return backend.install_notifications(); });
  return *this;
}

// The settings are read first, so malformed updater settings fail the build before anything is
// installed. `runtime.updater` is set only after both steps succeed.
Builder& Builder::updater() {
  facilities_.push_back([](Backend& backend) -> Status {
    TRY(read_updater_config(*backend.runtime.context));
    TRY(backend.install_updater());
    backend.runtime.updater = true;
    return kestrune::ok();
  });
  return *this;
}

Builder& Builder::single_instance(SecondInstanceCallback callback) {
  facilities_.push_back(
      [callback = std::move(callback)](Backend& backend) { return backend.install_single_instance(callback); });
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handlers_.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

// The runtime is filled before any facility runs, because facilities such as the updater read
// `runtime.context`. Facilities run in registration order, and the first failure stops the build
// before `start`. The hooks are moved out of the builder.
Result<Application> Builder::build(Context context) {
  Backend::Runtime& runtime = backend_->runtime;
  runtime.context = std::make_shared<const Context>(std::move(context));
  runtime.setup = std::move(setup_);
  runtime.invoke_handler = std::move(invoke_handler_);
  runtime.window_event_handlers = std::move(window_event_handlers_);
  for (const auto& facility : facilities_) TRY(facility(*backend_));
  TRY(backend_->start());
  return Application(backend_->app());
}

int Application::run(RunEventHandler on_run_event) {
  // The run-event handler is stored before the loop starts, so it sees every event the loop fires.
  app_.backend().runtime.run_event_handler = std::move(on_run_event);
  return app_.backend().run_loop();
}

}  // namespace shell
