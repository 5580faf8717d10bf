/*
 * Runs the launcher's boot on a detached thread. spawn_boot claims BOOTING; boot_thread calls
 * boot, which picks a bundle (local, else downloaded), starts the engine on a pending bundle with
 * a fallback to the current one, prunes unused bundles, publishes ready and points the main window
 * at the engine. BOOTING and LAST_FOREGROUND_CHECK are shared with the switch and the foreground
 * check, and the check's time is stored only after a successful boot. Phases and download progress
 * reach the page through publish and report_progress.
 */
#include <memory>
#include <utility>

#include "api_bridge.h"
#include "app_updater.h"
#include "base/log.h"
#include "base/thread.h"
#include "bundle_manager/flows.h"
#include "shell/context.h"
#include "startup/boot.h"
#include "startup/status.h"
#include "windows.h"

namespace kestrune::startup {

std::atomic<bool> BOOTING{false};
ForegroundCheckCell LAST_FOREGROUND_CHECK;

namespace {

using bundle_manager::Bundle;

}  // namespace

std::string app_version_text(const shell::App& app) { return shell::to_string(app.package_info().version); }

// Appends "/" to base_url to form the address of the engine's root page.
std::string engine_address() { return api_bridge::base_url() + "/"; }

std::optional<std::filesystem::path> resource_dir(const shell::App& app) {
  auto dir = app.resource_dir();
  if (!dir) {
    log::warn(LOG_TARGET, "resource dir unavailable: {}", dir.error());
    return std::nullopt;
  }
  log::info(LOG_TARGET, "resource dir: {}", dir->string());
  return *dir;
}

void emit_update_ready(const shell::App& app, const std::string& version) {
  json::Value payload = json::Value::object();
  payload["version"] = version;
  (void)app.emit(UPDATE_READY_EVENT, payload);
}

void run_background_update(const shell::App& app, const Settings& settings, std::string_view version) {
  const std::optional<std::filesystem::path> resources = resource_dir(app);
  // The callback refers to app by reference, so it may only be called while this function is still
  // running.
  const bundle_manager::OnReady on_ready = [&app](const std::string& pending) { emit_update_ready(app, pending); };
  if (auto updated = bundle_manager::prepare_update(version, resources, on_ready, settings.bundles); !updated)
    log::warn(LOG_TARGET, "background update failed: {}", updated.error());
}

Bundle record_running(const Bundle& next, const Bundle& previous) {
  auto recorded = bundle_manager::confirm_active(next);
  // On success next is the bundle to keep. Otherwise active.json still names previous, which is
  // returned, so pruning never removes the bundle the file names.
  if (recorded) return next;
  log::warn(LOG_TARGET, "bundle v{} runs but could not be recorded as active: {}; the next start switches to it again",
            next.version, recorded.error());
  return previous;
}

void spawn_boot(shell::App app, Settings settings) {
  // exchange returns the old value: true means a boot or switch already holds the flag, and this
  // call leaves without publishing anything.
  if (BOOTING.exchange(true, std::memory_order_acq_rel)) return;
  // app and settings are moved into the closure because the detached thread outlives this call.
  spawn_detached([app = std::move(app), settings = std::move(settings)] { boot_thread(app, settings); });
}

Status boot(const shell::App& app, const Settings& settings) {
  const std::string version = app_version_text(app);
  const std::optional<std::filesystem::path> resources = resource_dir(app);
  publish(app, Phase::Starting, "Starting Kestrune…", std::nullopt, std::nullopt);

  const bundle_manager::OnProgress on_progress = [&app](const bundle_manager::Progress& progress) {
    report_progress(app, progress);
  };
  // A bundle already on disk (installed or seed) is preferred. Only when none is found is one
  // downloaded, and a failed download ends the boot through TRY_ASSIGN.
  Bundle current;
  if (auto found = bundle_manager::startup_bundle(resources, on_progress)) {
    current = std::move(*found);
  } else {
    log::warn(LOG_TARGET, "no local bundle ({}); downloading before launch", found.error());
    TRY_ASSIGN(current, bundle_manager::ensure_bundle(version, on_progress, settings.bundles));
  }

  // What pruning keeps besides the pending bundle: the bundle "active.json"
  // names once the engine runs.
  Bundle keep = current;
  // Nothing pending is the usual case, not a failure worth a record.
  if (auto next = bundle_manager::pending_to_activate(); !next) {
    publish(app, Phase::Starting, fmt::format("Starting Kestrune {}…", current.version), std::nullopt, std::nullopt);
    TRY(api_bridge::start(current, settings.download_page));
  } else {
    publish(app, Phase::Starting, fmt::format("Starting Kestrune {}…", next->version), std::nullopt, std::nullopt);
    if (auto started = api_bridge::start(*next, settings.download_page); started) {
      // keep follows active.json: the new bundle once it is recorded, else the current one.
      keep = record_running(*next, current);
    } else {
      log::warn(LOG_TARGET, "downloaded bundle v{} failed to start, staying on v{}: {}", next->version, current.version,
                started.error());
      // The pointers still name the current bundle as active and the failed
      // one as pending, so every later boot gives it another chance.
      TRY(api_bridge::start(current, settings.download_page));
    }
  }
  // Runs only after an engine is up, so the bundle it runs on is among those kept.
  bundle_manager::prune_inactive(keep);

  publish(app, Phase::Ready, "Opening Kestrune…", std::nullopt, std::nullopt);
  return windows::navigate_main_window(app, engine_address());
}

void boot_thread(shell::App app, const Settings& settings) {
  if (auto booted = boot(app, settings); !booted) {
    log::error(LOG_TARGET, "startup failed: {}", booted.error());
    publish(app, Phase::Error, "Kestrune couldn't start", std::nullopt, booted.error());
    // Cleared on failure too, so a later launcher_retry can claim the flag again.
    BOOTING.store(false, std::memory_order_release);
    return;
  }
  // Cleared before the self-update schedule and the background update start, so slow background
  // work never blocks a retry or a switch.
  BOOTING.store(false, std::memory_order_release);
  app_updater::spawn_schedule(app);
  {
    kestrune::MutexLock lock(LAST_FOREGROUND_CHECK.mutex);
    // Stored under the mutex; check_on_foreground counts its interval from this time.
    LAST_FOREGROUND_CHECK.value = std::chrono::steady_clock::now();
  }
  run_background_update(app, settings, app_version_text(app));
}

}  // namespace kestrune::startup
