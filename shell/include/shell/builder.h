// Building and running the application: the facilities, the handlers the
// launcher installs, the events they receive, and the event loop.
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

namespace shell {

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Destroyed, ScaleFactorChanged };

// Resized and Moved report what the user (or the window manager on the
// user's behalf) changed: not the placing of a window that is shown, nor
// the answer to a set_size / set_position, adjusted or not.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size{};          // Resized: the new inner size
  PhysicalPosition position{};  // Moved: the new outer position
  bool focused = false;       // Focused: gained (true) or lost (false)
  double scale_factor = 0;    // ScaleFactorChanged
  // CloseRequested: a handler that calls prevent_close() keeps the window.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class RunEventKind { ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  std::optional<int> code{};  // ExitRequested and Exit after App::exit
};

// One command call from a page, after its permission check passed.
struct Invoke {
  std::string command{};
  kestrune::json::Value args{};  // an object; empty when the page passed none
  std::string window_label{};
  std::string url{};  // the calling page's address
  App app;
};

// A command's answer: the JSON value resolves the page's promise, an error
// text rejects it. Empty: the dispatcher does not handle this command, and
// the shell answers "command {} not found".
using CommandResult = std::optional<kestrune::Result<kestrune::json::Value>>;

using SetupHook = std::function<kestrune::Status(const App&)>;
using CommandHandler = std::function<CommandResult(const Invoke&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;
// Arguments (all of the new process's argv) and working directory of a
// later launch of the program.
using SecondInstanceCallback =
    std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;

// The text a page gets for a command no one handles.
std::string command_not_found(std::string_view command);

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
