// The handlers the launcher installs and the events they receive. The
// builder registers them; the backend keeps them and calls them: every
// handler on the main thread, except the second-instance callback, which runs
// on the guard's own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  bool focused = false;         // Focused: gained (true) or lost (false)
  double scale_factor = 0;      // ScaleFactorChanged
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

}  // namespace shell
