// bundle_manager: the installer.
//
// The caller takes BUNDLE_OP, not the installer: the caller's check that an
// install is still wanted must stay true until its pointer is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "bundle_manager/store.h"
#include "bundle_manager/types.h"

namespace kestrune::bundle_manager {

enum class Activate : bool { No, Yes };

// Installs a ZIP archive held whole in memory as bundle `version` under
// "bundles/v{version}": extracted into a fresh "bundles/staging" (nothing is
// ever written outside it), checked for a top-level "server.js", flushed to
// disk, renamed into place (the rename flushed too; a failed flush of it
// is only a warning, as for the pointer), then named by
// "active.json" (Activate::Yes; "pending.json" is removed when it named the
// same version) or by "pending.json".
// When the active bundle already has this version, returns it at once: no
// progress, no extraction, no pointer write. Sends Installing once when
// extraction starts.
// Fails: the texts of validate_version and bundles_root; "refusing to replace
// the running bundle"; "clear dest: {}"; "create dest: {}"; "zip open: {}";
// "zip entry: {}"; "zip slip rejected: {name}"; "mkdir: {}"; "mkdir parent:
// {}"; "create file: {}"; "extract file: {}"; "chmod {path}: {}"; "bundle
// v{version} has no server.js"; "sync bundle: {}"; "clear old install: {}";
// the operating system's message alone when the final rename fails; the
// texts of write_active / write_pending.
Result<Bundle> install_zip(std::string_view version, std::span<const std::uint8_t> archive, Activate activate,
                           const OnProgress& on_progress) REQUIRES(BUNDLE_OP);

// Installs the seed bundle found under the resource directory (no digest or
// signature check). None, with no progress, when there is no seed bundle.
// Sends Preparing{version}, then what install_zip sends.
// The archive is read whole, up to MAX_BUNDLE_BYTES as a download is.
// Fails: "shipped bundle has an invalid version"; "read shipped bundle: {}";
// the texts of install_zip.
Result<std::optional<Bundle>> install_seed(const std::filesystem::path& resource_dir, Activate activate,
                                           const OnProgress& on_progress) REQUIRES(BUNDLE_OP);

}  // namespace kestrune::bundle_manager
