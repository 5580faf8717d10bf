// lib: the launcher's entry and its wiring into the application shell. `run`
// registers the shell's facilities, installs the handlers below, builds the
// application from the application context and runs the event loop. The
// handlers are thin: each routes a shell callback to another module's
// operation. No state of its own: the build constants the program passes in
// reach the modules as the application context and the boot's settings.
//
// Log target of the module: "kestrune_lib".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "build_constants.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "startup/boot.h"

namespace kestrune::lib {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib";

// The boot's settings from the build constants: the bundle server and its
// key, with the shipped limits, and the download page.
startup::Settings startup_settings(const build::Constants& constants);

// Registers, in this order, the logging back end, desktop notifications, the
// self-update facility and the single-instance guard; installs the handlers
// with startup_settings(constants); builds the application from the
// application context made with `constants`; runs the event loop
// until the application exits and returns its exit code, after the exit
// handlers have run. A second launch of the program ends inside the build
// (exit code 0). When the application cannot be built the process ends with
// "error while building Kestrune: {shell's text}".
int run_event_loop(const build::Constants& constants);

// run_event_loop, then the end of the process with the loop's exit code, the
// way a fatal end goes (output flushed, static destructors skipped): the
// boot, the foreground check, the self-update schedule and the geometry
// saves run on detached threads that may still log or publish, and none of
// them may meet torn-down globals. Never returns.
[[noreturn]] void run(const build::Constants& constants);

// Set-up, once, on the main thread: the tray icon, the main window on the
// launcher page (a failure is logged at error "failed to open main window:
// {}" and set-up goes on) and the first boot. Fails with install_tray's text.
Status setup_app(const shell::App& app, const startup::Settings& settings);

// The seven page commands, by exact name: launcher_status, launcher_retry,
// ota_status, pending_update, apply_pending_update, app_update_ready,
// restart_to_update. Runs each synchronously on the calling (main) thread.
// Empty for any other name, so the shell answers with its own error.
shell::CommandResult invoke_handler(const shell::Invoke& invoke, const startup::Settings& settings);

// Events of the window labelled "main" (others are ignored): moves and
// resizes schedule a geometry save; a close request is prevented, the
// geometry saved at once and the window hidden, unless no tray host shows
// the tray icon: then nothing would bring the window back, and the close
// request exits as the tray's "Quit" does (exit code 0). Focus gained runs
// the foreground check.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event, const startup::Settings& settings);

// Exit requested: save the geometry, stop the engine. Exit: stop the engine.
// Reopen: show the main window.
void handle_run_event(const shell::App& app, const shell::RunEvent& event);

// A later launch of the program handed over: info "second Kestrune instance
// requested; focusing existing window", then the main window is shown by a
// task queued for the main thread (this returns without waiting for it). The
// arguments and working directory are ignored.
void handle_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kestrune::lib
