// startup: the switch of the running engine to a pending bundle with
// rollback, and the throttled update check when the main window gains focus
// (`CHECKING`).
#pragma once

#include <atomic>
#include <chrono>

#include "base/result.h"
#include "shell/app.h"
#include "startup/boot.h"

namespace kestrune::startup {

// Focus events closer together than this start no second update check.
inline constexpr std::chrono::seconds FOREGROUND_CHECK_INTERVAL{300};

// Set while a foreground-check thread runs (claimed by check_on_foreground
// with an acq_rel exchange, cleared by the thread with a release store).
extern std::atomic<bool> CHECKING;

// The page command: switches the running engine to the pending bundle and
// reloads the main window. Runs on the main thread and holds BOOTING
// throughout. As in boot, the pointer files change only once the new bundle
// answers healthy; until then "active.json" names the previous bundle and
// "pending.json" the new one, whatever ends the process. Results:
//   "Kestrune is busy. Try again in a moment."  a boot or switch runs
//   pending_to_activate's text ("No update is ready to refresh.")
//   reload_main_window's result                 the new bundle runs, is active
//                                               and the rest is pruned; also
//                                               when "active.json" could not
//                                               be written (record_running)
//   start's text E                              the new bundle failed and no
//                                               previous one could be restored
//   "E\n\nKestrune {previous} is still running."  the previous bundle runs
//                                               again
// After a failed start the new bundle stays pending and the previous one
// active (with no active bundle before, "active.json" stays unusable).
Status apply_pending_update(shell::App app, const Settings& settings);

// On focus of the main window: unless a boot or switch runs, or less than
// FOREGROUND_CHECK_INTERVAL has passed since LAST_FOREGROUND_CHECK, stores
// `now` there and, unless a check still runs, starts
// foreground_check_thread. Ends the process with "failed to spawn thread"
// when no thread can be created.
void check_on_foreground(const shell::App& app, const Settings& settings,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Asks the bundle server whether an update exists and, if so, runs the
// background update. Log records: warn "{}" (the check's error alone); info
// "foreground check: a new release is out; downloading"; warn "background
// update failed: {}". Clears CHECKING at its end.
void foreground_check_thread(shell::App app, const Settings& settings);

}  // namespace kestrune::startup
