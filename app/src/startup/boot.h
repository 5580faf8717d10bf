// startup: boot orchestration and the launcher status. It owns the one
// process-wide record of how far the boot has come (`STATUS`), its event
// "launcher://status" to every page, and the turning of install progress into
// statuses; the boot sequence that brings the engine up on its own thread
// (`BOOTING`, `LAST_FOREGROUND_CHECK`); the switch of the running engine to a
// pending bundle with rollback; and the throttled update check when the main
// window gains focus (`CHECKING`).
//
// Log target of the module: "kestrune_lib::startup".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "bundle_manager/bundle_manager.h"
#include "shell/app.h"

namespace kestrune::startup {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::startup";

// ---- Launcher status and install progress ----------------------------------

// The event every status change is emitted as.
inline constexpr std::string_view STATUS_EVENT = "launcher://status";

// The stage of the boot, in order.
enum class Phase { Checking, Downloading, Installing, Starting, Ready, Error };

// "checking", "downloading", "installing", "starting", "ready", "error".
std::string_view phase_text(Phase phase);

// One status snapshot.
struct LauncherStatus {
  std::uint64_t seq = 0;  // publications so far in this process
  Phase phase = Phase::Checking;
  std::string message{};
  std::optional<double> progress{};     // fraction of a download of known, non-zero size
  std::optional<std::string> detail{};  // the error text of a failed boot
  bool operator==(const LauncherStatus&) const = default;
};

// The JSON form, the event's payload and the command's result: an object
// with "seq", "phase", "message", "progress", "detail", in that order, all
// present ("progress" and "detail" null when absent).
json::Value to_json(const LauncherStatus& status);

// The current status. Starts as seq 0, checking, empty message, no progress,
// no detail; only `publish` changes it, and it is never reset.
struct StatusCell {
  // Taken by publish and launcher_status only, to copy or replace the value;
  // inside BUNDLE_OP when progress is published, never around it.
  kestrune::Mutex mutex ACQUIRED_AFTER(bundle_manager::BUNDLE_OP);
  LauncherStatus value GUARDED_BY(mutex){};
};
extern StatusCell STATUS;

// Replaces phase, message, progress and detail, increases seq by one, then,
// after unlocking, emits STATUS_EVENT with the new snapshot to all pages. A
// failed emission is ignored: the stored status is what a page asking later
// gets. Never fails. Called on the boot thread (one boot at a time), also
// while BUNDLE_OP is held; takes no other lock.
void publish(const shell::App& app, Phase phase, std::string message, std::optional<double> progress,
             std::optional<std::string> detail) EXCLUDES(STATUS.mutex);

// A copy of the current status; the page command of the same name.
LauncherStatus launcher_status() EXCLUDES(STATUS.mutex);

// The progress callback of a boot: publishes each install progress event
// with no detail.
//   Checking                    checking     "Checking for updates…"
//   Downloading, total T > 0    downloading  "Downloading Kestrune engine… {R} / {T} MB", min(R / T, 1)
//   Downloading, total 0        downloading  "Downloading Kestrune engine… {R} / 0 MB", no progress
//   Downloading, no total       downloading  "Downloading Kestrune engine… {R} MB", no progress
//   Preparing V                 installing   "Preparing Kestrune {V}…"
//   Installing                  installing   "Verifying and installing…"
// Megabytes are bytes / 2^20 written with no decimals, halves to even
// (1.5 MB -> "2", 2.5 MB -> "2").
void report_progress(const shell::App& app, const bundle_manager::Progress& progress);

// ---- Boot sequence -----------------------------------------------------------

// What the program hands the boot, the switch and the update checks: the
// bundle server with its key (and the shipped limits), and the download page
// a failed engine start points the user to.
struct Settings {
  bundle_manager::ClientSettings bundles{};
  std::string download_page{};
};

// The event each newly pending engine bundle is announced with; its payload
// is {"version": V}.
inline constexpr std::string_view UPDATE_READY_EVENT = "kestrune://update-ready";

// Set while a boot or a switch to the pending bundle runs: claimed by an
// acq_rel exchange (work goes on only when it was false) and cleared by its
// claimer with a release store. Keeps a second boot, a switch and a
// foreground check out while one of the first two runs.
extern std::atomic<bool> BOOTING;

// The monotonic time the foreground check's 300 s are counted from.
struct ForegroundCheckCell {
  kestrune::Mutex mutex;  // taken by boot_thread and check_on_foreground, only to test or store the time
  std::optional<std::chrono::steady_clock::time_point> value GUARDED_BY(mutex){};  // none at start
};
extern ForegroundCheckCell LAST_FOREGROUND_CHECK;

// The application version text: the context's package version in its
// semantic-version form ("1.0.2"), made afresh on every call.
std::string app_version_text(const shell::App& app);

// "http://127.0.0.1:47231/": the engine's origin with the path "/".
std::string engine_address();

// Starts boot_thread on a detached thread with `app`, unless a boot or a
// switch runs (then nothing happens, and nothing is published). Ends the
// process with "failed to spawn thread" when no thread can be created.
void spawn_boot(shell::App app, Settings settings);

// The boot thread's body. A failed boot is logged at error "startup failed:
// {}" and published as error "Kestrune couldn't start" with the error as
// detail. After a successful one it starts the self-update schedule, stores
// the time in LAST_FOREGROUND_CHECK and runs one background update
// (announcing pending versions; a failure is logged at warn "background
// update failed: {}"). Clears BOOTING in both cases, before the background
// work.
void boot_thread(shell::App app, const Settings& settings);

// The boot steps: the bundle to start (the active one, the seed bundle, else
// a download), a pending bundle started with rollback to the previous one,
// pruning, "ready", and the main window pointed at the engine.
// A pending bundle is started while the pointer files still name it as
// pending and the current bundle as active; only once it answers healthy
// does "active.json" name it (bundle_manager::confirm_active). A boot killed
// or quit at any moment before that, or a pending bundle that fails to
// start, leaves both files as they were, so the next boot starts from the
// current bundle and tries the pending one again. Should that one pointer
// write fail, the new bundle runs and the files stay as they were
// (record_running).
// Fails with the text of the step that failed, unchanged: ensure_bundle's
// when nothing could be installed; start's; start's of the previous bundle
// after a pending one failed to start; navigate_main_window's ("main window
// is not open"...), after "ready" was published and with the engine left
// running.
Status boot(const shell::App& app, const Settings& settings);

// The application's resource directory, logged at info "resource dir: {}";
// none, logged at warn "resource dir unavailable: {}", when the shell cannot
// tell it.
std::optional<std::filesystem::path> resource_dir(const shell::App& app);

// Emits UPDATE_READY_EVENT with {"version": version} to all pages; a failed
// emission is ignored.
void emit_update_ready(const shell::App& app, const std::string& version);

// The background update of the engine bundle, as the boot thread and the
// foreground check run it: resource_dir, then prepare_update announcing each
// newly pending version with emit_update_ready; a failure is logged at warn
// "background update failed: {}".
void run_background_update(const shell::App& app, const Settings& settings, std::string_view version);

// ---- Switching to a pending bundle and the foreground check -----------------

// Focus events closer together than this start no second update check.
inline constexpr std::chrono::seconds FOREGROUND_CHECK_INTERVAL{300};

// Set while a foreground-check thread runs (claimed by check_on_foreground
// with an acq_rel exchange, cleared by the thread with a release store).
extern std::atomic<bool> CHECKING;

// Once `next` answers healthy, names it active (confirm_active). Should that
// write fail, `next` runs all the same: the failure is logged at warn with
// its text, and the files go on naming `previous` active and `next` pending,
// so the next start switches again. Returns the bundle "active.json" names
// afterwards, which pruning has to keep.
bundle_manager::Bundle record_running(const bundle_manager::Bundle& next, const bundle_manager::Bundle& previous);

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
