/*
 * Keeps the launcher status the launcher page shows. publish updates the shared STATUS under its
 * mutex, raises seq and emits a snapshot as an event, while launcher_status returns a copy for the
 * page command. report_progress turns bundle-manager progress events into phases and messages,
 * converting byte counts to whole megabytes. to_json gives the event payload and the command
 * answer one shape, with an absent progress or detail written as null.
 */
#include <algorithm>
#include <utility>
#include <variant>

#include "bundle_manager/types.h"
#include "startup/status.h"

namespace kestrune::startup {

StatusCell STATUS;

namespace {

// Divides by 2^20 (1048576): 1572864 bytes is 1.5 and shows as "2", and 2621440 bytes is 2.5,
// which also shows as "2".
std::string megabytes(std::uint64_t bytes) {
  // fmt's fixed notation rounds an exact half to the even neighbour.
  return fmt::format("{:.0f}", static_cast<double>(bytes) / 1048576.0);
}

// Lets std::visit take one lambda per alternative of the progress variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Checking: return "checking";
    case Phase::Downloading: return "downloading";
    case Phase::Installing: return "installing";
    case Phase::Starting: return "starting";
    case Phase::Ready: return "ready";
    case Phase::Error: return "error";
  }
  // Reached only for a value outside the enumerators, which is reported as "error".
  return "error";
}

json::Value to_json(const LauncherStatus& status) {
  json::Value value = json::Value::object();
  value["seq"] = status.seq;
  value["phase"] = phase_text(status.phase);
  value["message"] = status.message;
  value["progress"] = status.progress ? json::Value(*status.progress) : json::Value(nullptr);
  value["detail"] = status.detail ? json::Value(*status.detail) : json::Value(nullptr);
  return value;
}

void publish(const shell::App& app, Phase phase, std::string message, std::optional<double> progress,
             std::optional<std::string> detail) {
  LauncherStatus snapshot;
  {
    kestrune::MutexLock lock(STATUS.mutex);
    STATUS.value.phase = phase;
    STATUS.value.message = std::move(message);
    STATUS.value.progress = progress;
    STATUS.value.detail = std::move(detail);
    // seq rises by one on every publish, so a page can tell which of two snapshots is newer.
    ++STATUS.value.seq;
    // Copied while still locked, so the emission below carries exactly this update even if another
    // publish follows at once.
    snapshot = STATUS.value;
  }
  // Emitted unlocked: a page may see this after a newer snapshot from the
  // command, and keeps the highest seq.
  (void)app.emit(STATUS_EVENT, to_json(snapshot));
}

LauncherStatus launcher_status() {
  kestrune::MutexLock lock(STATUS.mutex);
  return STATUS.value;
}

void reset_launcher_status() {
  kestrune::MutexLock lock(STATUS.mutex);
  STATUS.value = LauncherStatus{};
}

void report_progress(const shell::App& app, const bundle_manager::Progress& progress) {
  using bundle_manager::Progress;
  std::visit(Overloaded{
                 [&](const Progress::Checking&) {
                   publish(app, Phase::Checking, "Checking for updates…", std::nullopt, std::nullopt);
                 },
                 [&](const Progress::Downloading& download) {
                   // With no total known, only the received megabytes are shown, and there is no
                   // progress fraction.
                   if (!download.total) {
                     publish(app, Phase::Downloading,
                             fmt::format("Downloading Kestrune engine… {} MB", megabytes(download.received)),
                             std::nullopt, std::nullopt);
                     return;
                   }
                   std::optional<double> fraction;
                   // A total of zero gives no fraction, which avoids dividing by zero. Otherwise
                   // the fraction is capped at 1: 6 MB received of a declared 5 MB reports 1.0.
                   if (*download.total > 0)
                     fraction =
                         std::min(static_cast<double>(download.received) / static_cast<double>(*download.total), 1.0);
                   publish(app, Phase::Downloading,
                           fmt::format("Downloading Kestrune engine… {} / {} MB", megabytes(download.received),
                                       megabytes(*download.total)),
                           fraction, std::nullopt);
                 },
                 [&](const Progress::Preparing& preparing) {
                   publish(app, Phase::Installing, fmt::format("Preparing Kestrune {}…", preparing.version),
                           std::nullopt, std::nullopt);
                 },
                 [&](const Progress::Installing&) {
                   publish(app, Phase::Installing, "Verifying and installing…", std::nullopt, std::nullopt);
                 },
             },
             progress.event);
}

}  // namespace kestrune::startup
