// bundle_manager: the startup and background update flows.
//
// These decide which bundle runs and when bundles are fetched, installed,
// activated and removed. They keep no state: each step reads the pointer
// files afresh. Each takes BUNDLE_OP itself: startup_bundle, ensure_bundle
// (download included), pending_to_activate, confirm_active, activate_pending
// and prune_inactive for their whole run; prepare_update only around each
// install. `on_progress` is therefore called with BUNDLE_OP held; `on_ready`
// never is. `settings` names the bundle server the requests go to and the key
// its archives are verified with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "bundle_manager/client.h"
#include "bundle_manager/store.h"
#include "bundle_manager/types.h"

namespace kestrune::bundle_manager {

// Borrowed; called synchronously on the caller's thread with a newly pending
// version.
using OnReady = std::function<void(const std::string& version)>;

// The bundle to start at boot: the active bundle, else the seed bundle under
// `resource_dir` installed as active (progress goes to `on_progress`).
// Fails: the seed install's own text; "no Kestrune engine installed".
Result<Bundle> startup_bundle(const std::optional<std::filesystem::path>& resource_dir, const OnProgress& on_progress)
    EXCLUDES(BUNDLE_OP);

// First-launch download: sends Checking, then installs the manifest's bundle
// as active unless the active bundle already has its version. When any step
// fails and a bundle is active, that bundle is returned (warn record).
// Fails (nothing active): "Couldn't download the Kestrune engine: {}" with
// the failed step's text, among them "engine v{} requires Kestrune {} or
// newer (this is {}); download the latest app from {settings.server}".
Result<Bundle> ensure_bundle(std::string_view app_version, const OnProgress& on_progress,
                             const ClientSettings& settings) EXCLUDES(BUNDLE_OP);

// A switch to the pending bundle comes in two halves, so that the pointer
// files never name an untried bundle as the only way back: until the new
// bundle has answered healthy, "active.json" keeps naming the previous one
// and "pending.json" the new one. A switch interrupted anywhere before
// confirm_active (a kill, a quit, a full disk) leaves both files as they
// were before it, and a failed start needs no pointer write to roll back.
//
// The first half: the pending bundle to start. Writes nothing; logs info
// "activating downloaded bundle v{}".
// Fails: "No update is ready to refresh." (nothing pending, or it has the
// active version).
Result<Bundle> pending_to_activate() EXCLUDES(BUNDLE_OP);

// The second half, once `next` runs healthy: "active.json" names it, and
// "pending.json" is removed when it still names `next` (a bundle that a
// background update made pending meanwhile stays pending).
// Fails: the text of write_active; "pending.json" is then untouched.
Status confirm_active(const Bundle& next) EXCLUDES(BUNDLE_OP);

// Both halves at once: makes the pending bundle the active one and removes
// "pending.json". Same failures as the two halves.
Result<Bundle> activate_pending() EXCLUDES(BUNDLE_OP);

// The background update: installs a newer seed bundle, then the manifest's
// bundle, as pending (no progress), and calls `on_ready` for each newly
// pending version, at most once per version and three times a run. An
// unreachable bundle server or a launcher older than the manifest's
// "minAppVersion" is no failure (warn record).
// Fails: "no running bundle"; the seed install's, download's,
// verification's or install's own text, unchanged.
Status prepare_update(std::string_view app_version, const std::optional<std::filesystem::path>& resource_dir,
                      const OnReady& on_ready, const ClientSettings& settings) EXCLUDES(BUNDLE_OP);

// Removes the directories under "bundles" named "staging" or beginning with
// "v", except `keep`'s and the pending bundle's. Never fails; a failed
// removal is a warn record.
void prune_inactive(const Bundle& keep) EXCLUDES(BUNDLE_OP);

// {"activePath", "activeVersion", "manifestUrl", "pendingVersion"} in that
// order; the three but "manifestUrl" (manifest_url(settings)) are null when
// nothing is active.
json::Value ota_status(const ClientSettings& settings);

// The pending version when a bundle is active and the pending one differs.
std::optional<std::string> pending_update();

}  // namespace kestrune::bundle_manager
