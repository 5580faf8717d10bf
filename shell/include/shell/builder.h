// Building and running the application: the facilities, the handlers the
// launcher installs (see shell/handlers.h), and the event loop.
//
// `build` sets the facilities up in the order they were registered, so a
// second launch of the program ends inside `build` (exit code 0), before the
// backend opens a display or any window exists. Then the backend starts.
// `run` runs the event loop on the calling (main) thread: the setup hook runs
// once when the loop has started; every handler runs on the main thread,
// except the second-instance callback, which runs on the guard's own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/handlers.h"

namespace shell {

// A built application, ready to run.
class Application {
 public:
  explicit Application(App app) : app_(std::move(app)) {}
  const App& handle() const { return app_; }
  // Runs the event loop until exit; returns the exit code. Call once, on
  // the thread that built the application.
  int run(RunEventHandler on_run_event);

 private:
  App app_;
};

class Builder {
 public:
  // With the backend this program was linked with (GTK; the fake in unit
  // tests).
  Builder();
  explicit Builder(std::shared_ptr<Backend> backend);

  // The logging back end with its defaults (standard output and the log
  // file), the libraries' own records routed into it.
  Builder& log_backend();
  // Desktop notifications, offered to pages.
  Builder& notifications();
  // The self-update facility, configured from the context's "updater"
  // plugin settings.
  Builder& updater();
  // The single-instance guard (see shell/single_instance.h).
  Builder& single_instance(SecondInstanceCallback callback);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Sets the facilities up and starts the backend. Errors: the facility's or
  // the backend's text (e.g. "cannot open display"). A second instance
  // hands over and ends the process with code 0 here.
  kestrune::Result<Application> build(Context context);

 private:
  std::shared_ptr<Backend> backend_{};
  // Facility set-ups, run by build in registration order.
  std::vector<std::function<kestrune::Status(Backend&)>> facilities_;
  SetupHook setup_;
  CommandHandler invoke_handler_;
  std::vector<WindowEventHandler> window_event_handlers_{};
};

// The backend the program was linked with: the GTK backend in the
// executable, a fresh fake in unit tests.
std::shared_ptr<Backend> default_backend();

}  // namespace shell
