#include <utility>

#include "api_bridge.h"
#include "base/log.h"
#include "base/thread.h"
#include "bundle_manager/client.h"
#include "bundle_manager/flows.h"
#include "bundle_manager/store.h"
#include "startup/boot.h"
#include "startup/switch.h"
#include "windows.h"

namespace kestrune::startup {

std::atomic<bool> CHECKING{false};

namespace {

using bundle_manager::Bundle;

// The switch itself, run while BOOTING is held. The pointer files change
// only once the new bundle has answered healthy, so a rollback is a restart
// of the previous bundle and nothing more.
Status switch_to_pending(const shell::App& app, const Settings& settings) {
  const std::optional<Bundle> previous = bundle_manager::installed_bundle();
  TRY_ASSIGN(const Bundle next, bundle_manager::pending_to_activate());
  auto started = api_bridge::start(next, settings.download_page);
  if (started) {
    // The new bundle runs whether or not "active.json" could say so; the page
    // has to show it either way.
    bundle_manager::prune_inactive(record_running(next, previous.value_or(next)));
    return windows::reload_main_window(app);
  }
  // Only the start error means anything to the page, so a failed restart of
  // the previous bundle is dropped.
  if (!previous || !api_bridge::start(*previous, settings.download_page)) return started;
  return fail("{}\n\nKestrune {} is still running.", started.error(), previous->version);
}

}  // namespace

Status apply_pending_update(shell::App app, const Settings& settings) {
  if (BOOTING.exchange(true, std::memory_order_acq_rel)) return fail("Kestrune is busy. Try again in a moment.");
  Status result = switch_to_pending(app, settings);
  BOOTING.store(false, std::memory_order_release);
  return result;
}

void check_on_foreground(const shell::App& app, const Settings& settings, std::chrono::steady_clock::time_point now) {
  if (BOOTING.load(std::memory_order_acquire)) return;
  {
    kestrune::MutexLock lock(LAST_FOREGROUND_CHECK.mutex);
    if (LAST_FOREGROUND_CHECK.value && now - *LAST_FOREGROUND_CHECK.value < FOREGROUND_CHECK_INTERVAL) return;
    LAST_FOREGROUND_CHECK.value = now;
  }
  if (CHECKING.exchange(true, std::memory_order_acq_rel)) return;
  spawn_detached([app, settings] { foreground_check_thread(app, settings); });
}

void foreground_check_thread(shell::App app, const Settings& settings) {
  const std::string version = app_version_text(app);
  if (auto available = bundle_manager::update_available(version, settings.bundles); !available) {
    log::warn(LOG_TARGET, "{}", available.error());
  } else if (*available) {
    log::info(LOG_TARGET, "foreground check: a new release is out; downloading");
    run_background_update(app, settings, version);
  }
  CHECKING.store(false, std::memory_order_release);
}

}  // namespace kestrune::startup
