// The update flows: which bundle starts, when the bundle server is asked,
// and when a bundle becomes pending, active or removed. The pointer files
// are the only state; every step reads them again.
#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/log.h"
#include "bundle_manager/client.h"
#include "bundle_manager/flows.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"

namespace kestrune::bundle_manager {
namespace fs = std::filesystem;
namespace {

// A background update reports no progress.
void ignore_progress(const Progress&) {}
const OnProgress IGNORE_PROGRESS = ignore_progress;

bool app_too_old(std::string_view app_version, const OtaManifest& manifest) {
  return manifest.min_app_version && version_lt(app_version, *manifest.min_app_version);
}

// The pending bundle a switch would start, or why there is none. Writes
// nothing.
Result<Bundle> choose_pending() REQUIRES(BUNDLE_OP) {
  auto pending = pending_bundle();
  if (!pending) return fail("No update is ready to refresh.");
  if (auto active = installed_bundle(); active && active->version == pending->version) {
    return fail("No update is ready to refresh.");
  }
  log::info(LOG_TARGET, "activating downloaded bundle v{}", pending->version);
  return *pending;
}

// Names `next` as active and stops naming it as pending. A bundle that a
// background update made pending meanwhile stays pending.
Status write_confirmed(const Bundle& next) REQUIRES(BUNDLE_OP) {
  TRY(write_active(next.version, next.path));
  if (auto pending = pending_bundle(); pending && *pending == next) clear_pending();
  return ok();
}

// One run of prepare_update: what it read at its start and what it has
// announced so far.
struct UpdateRun {
  std::string running_version;
  std::optional<std::string> seed_version;
  const OnReady& on_ready;
  const ClientSettings& settings;
  std::string announced = {};

  // The active version read now, or the running one when nothing is active.
  std::string active_version() const {
    auto active = installed_bundle();
    return active ? active->version : running_version;
  }

  void announce_pending() {
    auto pending = pending_other_than(active_version());
    if (!pending || *pending == announced) return;
    log::info(LOG_TARGET, "update ready: v{}", *pending);
    if (on_ready) on_ready(*pending);
    announced = *pending;
  }

  bool needs_download(std::string_view version) const {
    if (version == active_version()) return false;
    if (auto pending = pending_bundle(); pending && pending->version == version) return false;
    return !seed_version || !version_lt(version, *seed_version);
  }

  // The seed step: a newer shipped bundle becomes pending.
  Status install_newer_seed(const fs::path& resource_dir) {
    if (!seed_is_newer(active_version(), *seed_version)) return ok();
    MutexLock lock(BUNDLE_OP);
    if (!seed_is_newer(active_version(), *seed_version)) return ok();  // another run got there first
    TRY(install_seed(resource_dir, Activate::No, IGNORE_PROGRESS));
    return ok();
  }

  // Downloads, verifies and installs the manifest's bundle as pending; the
  // lock is taken only for the install.
  Status install_manifest_bundle(const OtaManifest& manifest) {
    log::info(LOG_TARGET, "downloading Kestrune {} (running v{})", manifest.version, active_version());
    TRY_ASSIGN(auto archive, download_bytes(manifest.url, manifest.size, IGNORE_PROGRESS, settings));
    TRY(crypto::verify_bundle(archive.bytes(), manifest.sha256, manifest.signature, settings.public_key_hex));
    MutexLock lock(BUNDLE_OP);
    if (!needs_download(manifest.version)) return ok();  // another run or a switch got there first
    TRY(install_zip(manifest.version, archive.bytes(), Activate::No, IGNORE_PROGRESS));
    return ok();
  }
};

}  // namespace

Result<Bundle> startup_bundle(const std::optional<fs::path>& resource_dir, const OnProgress& on_progress) {
  MutexLock lock(BUNDLE_OP);
  if (auto active = installed_bundle()) {
    log::info(LOG_TARGET, "launching installed bundle v{}", active->version);
    return *active;
  }
  if (resource_dir) {
    auto seed = install_seed(*resource_dir, Activate::Yes, on_progress);
    if (!seed) {
      log::warn(LOG_TARGET, "shipped bundle could not be installed: {}", seed.error());
      return fail(std::move(seed).error());
    }
    if (*seed) {
      log::info(LOG_TARGET, "launching shipped bundle v{}", (*seed)->version);
      return **seed;
    }
  }
  return fail("no Kestrune engine installed");
}

Result<Bundle> ensure_bundle(std::string_view app_version, const OnProgress& on_progress,
                             const ClientSettings& settings) {
  // Held through the request and the whole download: every other bundle
  // operation waits for the first launch's engine.
  MutexLock lock(BUNDLE_OP);
  const OnProgress& report = on_progress ? on_progress : IGNORE_PROGRESS;
  report({Progress::Checking{}});
  auto cached = installed_bundle();

  auto attempt = [&]() REQUIRES(BUNDLE_OP) -> Result<std::optional<Bundle>> {
    TRY_ASSIGN(OtaManifest manifest, fetch_manifest(settings));
    if (cached && cached->version == manifest.version) return std::optional<Bundle>();
    if (app_too_old(app_version, manifest)) {
      return fail("engine v{} requires Kestrune {} or newer (this is {}); download the latest app from {}",
                  manifest.version, *manifest.min_app_version, app_version, settings.server);
    }
    TRY_ASSIGN(auto archive, download_bytes(manifest.url, manifest.size, report, settings));
    TRY(crypto::verify_bundle(archive.bytes(), manifest.sha256, manifest.signature, settings.public_key_hex));
    TRY_ASSIGN(Bundle installed, install_zip(manifest.version, archive.bytes(), Activate::Yes, report));
    return std::optional<Bundle>(std::move(installed));
  }();

  if (attempt && *attempt) return std::move(**attempt);
  if (attempt) return *cached;
  if (cached) {
    log::warn(LOG_TARGET, "OTA update skipped, running cached v{}: {}", cached->version, attempt.error());
    return *cached;
  }
  return fail("Couldn't download the Kestrune engine: {}", attempt.error());
}

Result<Bundle> pending_to_activate() {
  MutexLock lock(BUNDLE_OP);
  return choose_pending();
}

Status confirm_active(const Bundle& next) {
  MutexLock lock(BUNDLE_OP);
  return write_confirmed(next);
}

Result<Bundle> activate_pending() {
  MutexLock lock(BUNDLE_OP);
  TRY_ASSIGN(Bundle pending, choose_pending());
  TRY(write_confirmed(pending));
  return pending;
}

Status prepare_update(std::string_view app_version, const std::optional<fs::path>& resource_dir,
                      const OnReady& on_ready, const ClientSettings& settings) {
  auto running = installed_bundle();
  if (!running) return fail("no running bundle");
  UpdateRun run{
      .running_version = running->version, .seed_version = std::nullopt, .on_ready = on_ready, .settings = settings};
  run.announce_pending();

  if (resource_dir) run.seed_version = seed_version(*resource_dir);
  if (run.seed_version) TRY(run.install_newer_seed(*resource_dir));
  run.announce_pending();

  auto manifest = fetch_manifest(settings);
  if (!manifest) {
    log::warn(LOG_TARGET, "update check failed: {}", manifest.error());
    return ok();
  }
  if (app_too_old(app_version, *manifest)) {
    log::warn(LOG_TARGET, "bundle v{} needs Kestrune {} or newer (this is {})", manifest->version,
              *manifest->min_app_version, app_version);
    return ok();
  }
  if (run.needs_download(manifest->version)) {
    TRY(run.install_manifest_bundle(*manifest));
  } else {
    log::info(LOG_TARGET, "manifest v{} is already running or pending (running v{})", manifest->version,
              run.active_version());
  }
  run.announce_pending();
  return ok();
}

void prune_inactive(const Bundle& keep) {
  MutexLock lock(BUNDLE_OP);
  auto root = bundles_root();
  if (!root) return;
  // readdir, not a directory iterator: the iterator ends at the first entry
  // it cannot read, where the listing must skip that entry and go on.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(root->c_str()), &::closedir);
  if (!listing) return;
  const fs::path kept = directory_name(keep.path);
  const auto pending = pending_bundle();
  const std::optional<fs::path> pending_name = pending ? std::optional(directory_name(pending->path)) : std::nullopt;
  // A read that keeps failing makes no progress; a few in a row end it.
  constexpr int MAX_FAILED_READS_IN_A_ROW = 8;
  int failed_reads = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno == 0 || ++failed_reads >= MAX_FAILED_READS_IN_A_ROW) break;
      continue;
    }
    failed_reads = 0;
    const std::string_view text = entry->d_name;
    if (text == "." || text == "..") continue;
    const fs::path name(text);
    if (name == kept || name == pending_name) continue;
    // The raw bytes decide as the display text would: replacing invalid
    // UTF-8 can neither make nor unmake a leading "v" or "staging".
    bool candidate = !text.empty() && (text.starts_with('v') || text == "staging");
    const fs::path path = *root / name;
    std::error_code type_ec;
    if (!candidate || !fs::is_directory(path, type_ec)) continue;
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    if (remove_ec) {
      log::warn(LOG_TARGET, "prune {}: {}", path.string(), remove_ec.message());
    } else {
      log::info(LOG_TARGET, "pruned old bundle {}", path.string());
    }
  }
}

json::Value ota_status(const ClientSettings& settings) {
  auto active = installed_bundle();
  json::Value status = json::Value::object();
  status["activePath"] = active ? json::Value(active->path.string()) : json::Value(nullptr);
  status["activeVersion"] = active ? json::Value(active->version) : json::Value(nullptr);
  status["manifestUrl"] = manifest_url(settings);
  std::optional<std::string> pending = active ? pending_other_than(active->version) : std::nullopt;
  status["pendingVersion"] = pending ? json::Value(*pending) : json::Value(nullptr);
  return status;
}

std::optional<std::string> pending_update() {
  auto active = installed_bundle();
  if (!active) return std::nullopt;
  auto pending = pending_other_than(active->version);
  log::debug(LOG_TARGET, "pending_update requested: {}",
             pending ? fmt::format("Some(\"{}\")", *pending) : std::string("None"));
  return pending;
}

}  // namespace kestrune::bundle_manager
