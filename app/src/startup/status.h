// startup: the launcher status. The one process-wide record of how far the
// boot has come (`STATUS`), its event "launcher://status" to every page, and
// the turning of install progress into statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "bundle_manager/store.h"
#include "shell/app.h"

namespace kestrune::startup {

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
// no detail; only `publish` changes it, and the program never resets it.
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

// Puts the status back as it starts, emitting nothing. Only for tests, which
// share one process; the program never calls it.
void reset_launcher_status() EXCLUDES(STATUS.mutex);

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

}  // namespace kestrune::startup
