/*
 * Runs the launcher's self-update checks and holds the version that an installed update waits
 * under. spawn_schedule starts one detached thread that calls check_now on a timer. check_now
 * claims CHECKING, runs check_and_install through the shell's updater, and on an installed version
 * stores it in READY under READY_MUTEX and emits READY_EVENT. ready_version gates both further
 * checks and restart_to_update, which stops the engine bridge before relaunching.
 * reset_for_testing clears READY and CHECKING but leaves STARTED set.
 */
#include "app_updater.h"

#include <atomic>
#include <thread>
#include <utility>

#include "api_bridge.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "shell/self_update.h"

namespace kestrune::app_updater {
namespace {

// Set by the first spawn_schedule and never cleared.
std::atomic<bool> STARTED{false};
// Claimed by check_now for the length of one check.
std::atomic<bool> CHECKING{false};
// The waiting version. Written only by check_now; read by ready_version.
// Held only to copy or replace the value.
Mutex READY_MUTEX;
std::optional<std::string> READY GUARDED_BY(READY_MUTEX);

}  // namespace

json::Value to_json(const AppUpdateReady& ready) {
  json::Value payload = json::Value::object();
  payload["version"] = ready.version;
  return payload;
}

void spawn_schedule(shell::App app, Schedule schedule) {
  // exchange returns the earlier value, so only the first caller sees false and goes on; every
  // later call returns without starting a second thread.
  if (STARTED.exchange(true, std::memory_order_acq_rel)) return;
  spawn_detached([app = std::move(app), schedule] { update_schedule_thread(app, schedule); });
}

void update_schedule_thread(shell::App app, Schedule schedule) {
  // The interval is slept after check_now returns, so a check that takes 5 minutes pushes every
  // later check back by those 5 minutes.
  std::this_thread::sleep_for(schedule.first_delay);
  for (;;) {
    check_now(app);
    std::this_thread::sleep_for(schedule.interval);
  }
}

void check_now(const shell::App& app) {
  // Tested before claiming CHECKING, so a waiting version never takes the flag.
  if (ready_version()) return;
  // A caller that finds the flag already true returns at once, without waiting for the running
  // check.
  if (CHECKING.exchange(true, std::memory_order_acq_rel)) return;
  auto result = check_and_install(app);
  if (!result) {
    log::warn(LOG_TARGET, "launcher update failed: {}", result.error());
  } else if (!*result) {
    log::info(LOG_TARGET, "launcher is up to date");
  } else {
    const std::string& version = **result;
    log::info(LOG_TARGET, "launcher v{} installed; waiting for restart", version);
    {
      MutexLock lock(READY_MUTEX);
      // Stored before the emit, so a page that calls ready_version after receiving the event finds
      // the version.
      READY = version;
    }
    // The version waits all the same; the page can still ask for it.
    (void)app.emit(READY_EVENT, to_json(AppUpdateReady{.version = version}));
  }
  // Released on every outcome that claimed the flag, so the next timer tick or caller can check
  // again.
  CHECKING.store(false, std::memory_order_release);
}

Result<std::optional<std::string>> check_and_install(const shell::App& app) {
  auto updater = shell::make_updater(app, UPDATER_TIMEOUT);
  if (!updater) return fail("updater: {}", updater.error());
  auto update = shell::check(*updater);
  if (!update) return fail("update check: {}", update.error());
  if (!*update) return std::nullopt;
  std::string version = (*update)->version;
  log::info(LOG_TARGET, "launcher update v{} available (running v{}); downloading", version,
            (*update)->current_version);
  auto installed = shell::download_and_install(
      **update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return fail("install v{}: {}", version, installed.error());
  return version;
}

std::optional<std::string> ready_version() {
  MutexLock lock(READY_MUTEX);
  return READY;
}

Status restart_to_update(shell::App app) {
  if (!ready_version()) return fail("No app update is waiting.");
  api_bridge::stop();
  app.relaunch();
  return ok();
}

void reset_for_testing() {
  {
    MutexLock lock(READY_MUTEX);
    READY.reset();
  }
  CHECKING.store(false, std::memory_order_release);
}

}  // namespace kestrune::app_updater
