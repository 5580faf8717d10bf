/*
 * Wires the launcher into the application shell. run_event_loop turns the build constants into
 * boot settings, registers the shell's facilities and handlers, builds from the application
 * context and runs the loop; run then ends the process with the loop's code. Page commands reach
 * invoke_handler, which looks up the command name in the COMMANDS table and calls the matching
 * entry with the call's handle and the settings. Window, run and second-instance callbacks each
 * route one shell event to the windows, tray, startup or api_bridge module. The settings are
 * copied into each handler's closure, so this file keeps no shared state of its own.
 */
#include "lib.h"

#include <utility>

#include "api_bridge.h"
#include "app_updater.h"
#include "base/log.h"
#include "base/thread.h"
#include "bundle_manager/flows.h"
#include "context/context.h"
#include "identity.h"
#include "shell/context.h"
#include "startup/boot.h"
#include "startup/status.h"
#include "startup/switch.h"
#include "tray.h"
#include "windows.h"

namespace kestrune::lib {

namespace {

using CommandAnswer = Result<json::Value>;

// Maps an absent text to JSON null, so a page receives null rather than an empty string when, for
// example, nothing is pending.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Turns a Status into a command answer: its error text on failure, JSON null on success, since
// these commands have no value to return.
CommandAnswer null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json::Value(nullptr);
}

// One table entry: the exact name a page invokes and a plain function pointer. The capture-free
// lambdas below convert to that pointer, which is what lets COMMANDS be constexpr.
struct Command {
  std::string_view name;
  CommandAnswer (*run)(const shell::Invoke& invoke, const startup::Settings& settings);
};

using Settings = startup::Settings;

// No command reads arguments from the page; the ones that need the
// application take the handle the shell supplies with the call.
constexpr Command COMMANDS[] = {
    {"launcher_status",
     [](const shell::Invoke&, const Settings&) -> CommandAnswer {
       // The status is copied under its lock, so the answer is one consistent snapshot with its
       // seq, which the page compares with the seq of status events.
       return startup::to_json(startup::launcher_status());
     }},
    {"launcher_retry",
     [](const shell::Invoke& invoke, const Settings& settings) -> CommandAnswer {
       // spawn_boot returns at once whether or not a boot started (a running boot or switch keeps
       // it out), so the page always gets null and follows progress through status events.
       startup::spawn_boot(invoke.app, settings);
       return json::Value(nullptr);
     }},
    {"ota_status",
     [](const shell::Invoke&, const Settings& settings) -> CommandAnswer {
       return bundle_manager::ota_status(settings.bundles);
     }},
    {"pending_update",
     [](const shell::Invoke&, const Settings&) -> CommandAnswer {
       return text_or_null(bundle_manager::pending_update());
     }},
    {"apply_pending_update",
     [](const shell::Invoke& invoke, const Settings& settings) -> CommandAnswer {
       // Returns only after the switch attempt, with null or the switch's error text.
       return null_or_error(startup::apply_pending_update(invoke.app, settings));
     }},
    {"app_update_ready",
     [](const shell::Invoke&, const Settings&) -> CommandAnswer { return text_or_null(app_updater::ready_version()); }},
    {"restart_to_update",
     [](const shell::Invoke& invoke, const Settings&) -> CommandAnswer {
       return null_or_error(app_updater::restart_to_update(invoke.app));
     }},
};

}  // namespace

// Copies the constants' string views into owned strings. Fields not named keep their default
// member values.
startup::Settings startup_settings(const build::Constants& constants) {
  return {
      .bundles = {.server = std::string(constants.bundle_server),
                  .public_key_hex = std::string(constants.bundle_public_key_hex)},
      .download_page = std::string(constants.download_page),
  };
}

int run_event_loop(const build::Constants& constants) {
  // The earlier identifier's data directory moves before the single-instance
  // guard may make the new one for its socket, which would keep it from moving.
  (void)identity::app_data_dir();
  // Built once and copied by value into each handler closure below, so every callback owns its
  // settings and none needs a lock.
  const Settings settings = startup_settings(constants);
  auto built = shell::Builder()
                   .log_backend()
                   .notifications()
                   .updater()
                   .single_instance(handle_second_instance)
                   .on_window_event([settings](const shell::Window& window, shell::WindowEvent& event) {
                     handle_window_event(window, event, settings);
                   })
                   .setup([settings](const shell::App& app) { return setup_app(app, settings); })
                   .invoke_handler([settings](const shell::Invoke& invoke) { return invoke_handler(invoke, settings); })
                   .build(context::inner(constants));
  if (!built) die(fmt::format("error while building Kestrune: {}", built.error()));
  return built->run(handle_run_event);
}

void run(const build::Constants& constants) { end_process(run_event_loop(constants)); }

Status setup_app(const shell::App& app, const Settings& settings) {
  // The shell keeps the tray icon for the life of the application.
  TRY(tray::install_tray(app));
  // A missing window is only logged: the boot still runs, and navigate_main_window reports the
  // absence when the boot ends.
  if (auto opened = windows::open_main_window(app, windows::launcher_page()); !opened)
    log::error(LOG_TARGET, "failed to open main window: {}", opened.error());
  startup::spawn_boot(app, settings);
  return ok();
}

shell::CommandResult invoke_handler(const shell::Invoke& invoke, const Settings& settings) {
  // Linear scan over the seven entries. The names are distinct, so at most one matches and the
  // order of the table does not matter.
  for (const Command& command : COMMANDS)
    if (command.name == invoke.command) return command.run(invoke, settings);
  // nullopt means "not handled", which differs from a command's own failure and lets the shell
  // answer with its own error.
  return std::nullopt;
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event, const Settings& settings) {
  if (window.label() != windows::MAIN_WINDOW_LABEL) return;
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
    // Moves and resizes can arrive in quick succession, so here the save is only scheduled, while
    // the close path below saves at once.
    case shell::WindowEventKind::Moved: windows::schedule_save_main_window_geometry(window.app()); return;
    case shell::WindowEventKind::CloseRequested:
      // Prevented in both branches, so the close itself never destroys the window. Either the
      // application exits, or the window stays alive, hidden, for the tray to bring back.
      event.prevent_close();
      if (!tray::tray_is_shown(window.app())) {
        window.app().exit(0);
        return;
      }
      windows::save_main_window_geometry(window.app());
      (void)window.hide();
      return;
    case shell::WindowEventKind::Focused:
      // Focused events also arrive when focus is lost (focused false); only a gain runs the check.
      if (event.focused) startup::check_on_foreground(window.app(), settings);
      return;
    case shell::WindowEventKind::Destroyed:
    // Listed explicitly, so the switch names every event kind.
    case shell::WindowEventKind::ScaleFactorChanged: return;
  }
}

void handle_run_event(const shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      // api_bridge::stop is called on both ExitRequested and Exit, so it may be reached twice in
      // one shutdown.
      windows::save_main_window_geometry(app);
      api_bridge::stop();
      return;
    case shell::RunEventKind::Exit: api_bridge::stop(); return;
    case shell::RunEventKind::Reopen: windows::show_main_window(app); return;
  }
}

void handle_second_instance(const shell::App& app, const std::vector<std::string>& /*args*/,
                            const std::string& /*cwd*/) {
  log::info(LOG_TARGET, "second Kestrune instance requested; focusing existing window");
  // Queued, never waited for: the main thread may be held for half a minute
  // by a switch, and the single-instance listener, which runs this, must go
  // on accepting the launches meanwhile.
  (void)app.run_on_main_thread([app] { windows::show_main_window(app); });
}

}  // namespace kestrune::lib
