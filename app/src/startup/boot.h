// startup: the boot sequence that brings the engine up on its own thread
// (`BOOTING`, `LAST_FOREGROUND_CHECK`). The launcher status it publishes is in
// status.h; the switch to a pending bundle and the foreground check in
// switch.h.
//
// Log target of the module: "kestrune_lib::startup".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "bundle_manager/client.h"
#include "bundle_manager/types.h"
#include "shell/app.h"

namespace kestrune::startup {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::startup";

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

// "http://127.0.0.1:{port}/": the engine's origin with the path "/", on the
// port the supervisor starts engines on (api_bridge::base_url()).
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

// Once `next` answers healthy, names it active (confirm_active). Should that
// write fail, `next` runs all the same: the failure is logged at warn with
// its text, and the files go on naming `previous` active and `next` pending,
// so the next start switches again. Returns the bundle "active.json" names
// afterwards, which pruning has to keep.
bundle_manager::Bundle record_running(const bundle_manager::Bundle& next, const bundle_manager::Bundle& previous);

}  // namespace kestrune::startup
