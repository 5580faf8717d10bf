// app_updater: the launcher's own updates. It owns the self-update schedule
// (one detached thread per process: a check 8 s after the first successful
// boot, then one 24 h after each check has ended), the flags `STARTED` and
// `CHECKING`, and the waiting launcher version `READY`: the version of an
// update the shell's self-update facility has installed over the running
// application, announced to every page with "kestrune://app-update-ready"
// and taken into use by `restart_to_update`. While a version waits no
// further check is made, so at most one update is installed per process.
//
// Log target of the whole module: "kestrune_lib::app_updater".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace kestrune::app_updater {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::app_updater";
inline constexpr std::string_view READY_EVENT = "kestrune://app-update-ready";

inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{8};
inline constexpr std::chrono::seconds CHECK_INTERVAL{86'400};
// The facility's limit for each of its requests, from connecting to the end
// of the body.
inline constexpr std::chrono::seconds UPDATER_TIMEOUT{60};

// The payload of READY_EVENT: {"version":"1.0.3"}.
struct AppUpdateReady {
  std::string version{};
};
json::Value to_json(const AppUpdateReady& ready);

// The schedule's waits. Tests shorten them; the program uses the defaults.
struct Schedule {
  std::chrono::milliseconds first_delay = FIRST_CHECK_DELAY;
  std::chrono::milliseconds interval = CHECK_INTERVAL;
};

// Starts the schedule thread running update_schedule_thread, at most once
// per process: a later call returns at once and drops its handle. When the
// system refuses the thread the calling thread ends ("failed to spawn
// thread", see spawn_detached) and `STARTED` stays set, so no schedule runs
// in that process.
void spawn_schedule(shell::App app, Schedule schedule = {});

// The schedule thread's body: sleeps `first_delay`, then forever runs
// check_now and sleeps `interval` counted from check_now's return.
[[noreturn]] void update_schedule_thread(shell::App app, Schedule schedule = {});

// One check; returns when it has ended. Skips silently while a version waits
// or another check runs. Logs the outcome at info ("launcher is up to date",
// "launcher v{} installed; waiting for restart") or warn ("launcher update
// failed: {}"); an installed version becomes the waiting version and is
// emitted as READY_EVENT (a failed emission is ignored).
void check_now(const shell::App& app);

// Makes an updater with UPDATER_TIMEOUT, checks, and downloads and installs
// a newer release. Returns its version (without a leading "v"), none when
// the launcher is current, or "updater: {}", "update check: {}" or
// "install v{}: {}" with the facility's text.
Result<std::optional<std::string>> check_and_install(const shell::App& app);

// A copy of the waiting version, if any.
std::optional<std::string> ready_version();

// Stops the engine and relaunches into the installed update; the relaunch
// does not return (the fake backend's does, and then this returns success).
// With no waiting version: "No app update is waiting.", and nothing changes.
Status restart_to_update(shell::App app);

// Tests only: forgets the waiting version and clears `CHECKING`, so that
// each test starts as a fresh process would. `STARTED` is kept.
void reset_for_testing();

}  // namespace kestrune::app_updater
