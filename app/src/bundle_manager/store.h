// bundle_manager: the engine bundle store. It owns the application data
// directory, the installed bundles under "bundles", the pointer files
// "active.json" and "pending.json", the shipped seed bundle, the bundle
// server protocol and the startup and background update flows.
//
// Log target of the whole module: "kestrune_lib::bundle_manager".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "identity.h"

namespace kestrune::bundle_manager {

inline constexpr std::string_view LOG_TARGET = "kestrune_lib::bundle_manager";

// ---- Data directory, versions and pointer files --------------------------
//
// Nothing here is cached: every call resolves the data directory again and
// reads the pointer files afresh, so the disk is the only state and a pointer
// edited by hand is seen by the next read.

// An installed engine bundle: made only while `path` holds a regular file
// "server.js" (by the installer and by `pointer_bundle`).
struct Bundle {
  std::string version;
  std::filesystem::path path;
  bool operator==(const Bundle&) const = default;
};

// The content of "active.json" / "pending.json": JSON keys "version" and
// "path", both required strings; other keys are ignored when reading.
struct ActivePointer {
  std::string version;
  std::string path;  // the bundle directory as display text (invalid UTF-8 replaced)
};

// An install progress event, handed from the store to the launcher status.
struct Progress {
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Downloading {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Downloading&) const = default;
  };
  struct Preparing {
    std::string version;  // of the shipped seed bundle
    bool operator==(const Preparing&) const = default;
  };
  struct Installing {
    bool operator==(const Installing&) const = default;
  };
  std::variant<Checking, Downloading, Preparing, Installing> event;
  bool operator==(const Progress&) const = default;
};

// The caller's progress callable: borrowed, called synchronously on the
// caller's thread while BUNDLE_OP is held (so it may take the status lock,
// but must never take BUNDLE_OP or call set_active/set_pending).
using OnProgress = std::function<void(Progress)>;

// The application data directory (see identity::app_data_dir).
using identity::app_data_dir;

// "bundles" in the data directory, created (with parents) on every call.
// Fails: the text of app_data_dir; "create bundles dir: {os message}".
Result<std::filesystem::path> bundles_root();

// 1 to 64 bytes, each an ASCII letter or digit or one of "+-._".
// Fails: "invalid bundle version {quoted}", the text in double quotes with
// \" \\ \n \r \t \0 escapes and other control characters as \u{hex}.
Status validate_version(std::string_view version);

// The version order: the text before the first "-" or "+", split at ".",
// each part a u64 (anything that is not all digits or does not fit counts as
// 0), missing parts 0. True when a is lower than b.
bool version_lt(std::string_view a, std::string_view b);

// BUNDLE_OP: the process-wide bundle-operation lock. It guards no value;
// holding it gives the right to install bundles and to write or remove
// pointer files, and keeps the shared "staging" directory to one install at
// a time. Not re-entrant. Taken before the launcher status lock, never while
// holding it.
extern Mutex BUNDLE_OP;

// Write "active.json" / "pending.json" naming `dir` under `version`, as
// two-space pretty JSON with a final newline. The text goes to a temporary
// file in the data directory (".active.json.tmp-XXXXXX") that is flushed and
// renamed over the pointer, so a crash or a full disk never leaves the
// pointer empty or half-written; the temporaries a killed write left are
// removed first. BUNDLE_OP keeps that removal from meeting another write's
// temporary. Once renamed, the pointer is written: a failed flush of the
// directory is only a warning (write_file_replacing).
// Fails: the text of app_data_dir; "create data dir: {os message}"; the
// operating system's message alone when the file cannot be written.
Status write_active(std::string_view version, const std::filesystem::path& dir) REQUIRES(BUNDLE_OP);
Status write_pending(std::string_view version, const std::filesystem::path& dir) REQUIRES(BUNDLE_OP);

// Removes "pending.json"; every failure is ignored.
void clear_pending() REQUIRES(BUNDLE_OP);

// The record of a pointer file's text; none when it is not a valid
// ActivePointer (the reader's rules above).
std::optional<ActivePointer> parse_pointer(std::string_view text);

// Reads a pointer file. None, silently, when `location` is absent, the file
// is unreadable, not UTF-8 or not a valid ActivePointer. None with the warn
// record "{label} bundle has no server.js ({path}); ignoring pointer" when
// the named directory holds no regular file "server.js". The version and the
// directory's place are not checked further.
std::optional<Bundle> pointer_bundle(const std::optional<std::filesystem::path>& location, std::string_view label);

// The active bundle ("active.json", label "cached") and the pending bundle
// ("pending.json", label "pending"), read now.
std::optional<Bundle> installed_bundle();
std::optional<Bundle> pending_bundle();

// The name under "bundles" that `dir`, a bundle directory as a pointer gives
// it, stands for: its last component once "." and ".." are resolved in the
// text, so "/b/v1", "/b/v1/", "/b/v1/." and "/b/v1/public/.." all give "v1".
// Prune and install compare it with directory entries to spare the running
// bundle, so it must name the directory the path reaches: taking ".." as a
// name would spare nothing and let that directory go. Empty when the text
// names no directory by name ("", "/", ".", "..").
std::filesystem::path directory_name(const std::filesystem::path& dir);

// The pending bundle's version when there is one and it differs from
// `version` byte for byte.
std::optional<std::string> pending_other_than(std::string_view version);

// Take BUNDLE_OP for one write_active / write_pending of the bundle.
Status set_active(const Bundle& bundle) EXCLUDES(BUNDLE_OP);
Status set_pending(const Bundle& bundle) EXCLUDES(BUNDLE_OP);

// The seed bundle directory: "resources/seed-bundle", then "seed-bundle",
// under the resource directory; the first holding both regular files
// "version" and "bundle.zip".
std::optional<std::filesystem::path> find_seed_dir(const std::filesystem::path& resource_dir);

// The seed's "version" file, trimmed of white space; none when there is no
// seed directory, the file is unreadable or not UTF-8, or the text is not a
// valid version.
std::optional<std::string> seed_version(const std::filesystem::path& resource_dir);

// True when the seed is higher than the current version and higher than a
// pending version that is itself higher than the current one.
bool seed_is_newer(std::string_view current, std::string_view seed);

// ---- Installer ------------------------------------------------------------
//
// The caller takes BUNDLE_OP, not the installer: the caller's check that an
// install is still wanted must stay true until its pointer is written.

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

// ---- Bundle server client ---------------------------------------------------
//
// The launcher's side of the bundle server protocol. Each call builds an
// HTTP client for its one request and blocks the calling thread; nothing is
// locked, cached, retried, written to disk or logged. Where an error text
// shows a status it is the code and its reason phrase ("404 Not Found", or
// "599 <unknown status code>"); any status outside 200-299 is an error and
// its body is not read.

inline constexpr std::uint64_t MAX_BUNDLE_BYTES = std::uint64_t{1} << 30;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
// Each is per wait (the head, then each body wait), not for the whole request.
inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{2500};
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT{2500};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{1'800'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_TIMEOUT{15'000};

// "manifest.json": the bundle the server offers. Read with the strict
// reader (json.h): missing required keys, repeated keys and wrong types fail;
// other keys are ignored; a null optional key counts as absent.
struct OtaManifest {
  std::string version;
  std::optional<std::string> min_app_version;  // "minAppVersion"
  std::string url;                             // the archive's address
  std::string sha256;                          // hex digest of the archive
  std::string signature;                       // hex Ed25519 signature of the archive
  std::optional<std::uint64_t> size;           // used only when the reply has no length
  bool operator==(const OtaManifest&) const = default;
};

// The update-check reply, read by the same rules.
struct UpdateCheck {
  bool update = false;
  std::optional<std::string> version;
  bool operator==(const UpdateCheck&) const = default;
};

// Fail with the reader's text: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {found}, expected struct OtaManifest" (or UpdateCheck)...
Result<OtaManifest> read_manifest(std::string_view text);
Result<UpdateCheck> read_update_check(std::string_view text);

// The bundle server and its key come from the program (lib passes the
// build's); the limits are the shipped values, which tests may shorten or
// lower.
struct ClientSettings {
  std::string server{};          // scheme and host, no trailing slash
  std::string public_key_hex{};  // the Ed25519 key that signs the server's bundles, as hex
  std::chrono::milliseconds request_timeout = MANIFEST_TIMEOUT;  // manifest and update check
  std::chrono::milliseconds download_timeout = DOWNLOAD_TIMEOUT;
  std::chrono::milliseconds download_connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
  std::uint64_t max_bundle_bytes = MAX_BUNDLE_BYTES;
};

// "{server}/manifest.json" and "{server}/update-check".
std::string manifest_url(const ClientSettings& settings);
std::string update_check_url(const ClientSettings& settings);

// GET of the manifest.
// Fails: the HTTP client's own text when it cannot be built; "manifest fetch
// failed: {}" (no connection, TLS failure, no head in time); "manifest HTTP
// {status}"; "manifest parse failed: {}" (body unreadable, slower than one
// time-out, or not an OtaManifest).
Result<OtaManifest> fetch_manifest(const ClientSettings& settings);

// The "platform" query value of the bundle server's update check.
inline constexpr std::string_view UPDATE_CHECK_PLATFORM = "linux";
inline constexpr std::string_view MACOS_UPDATE_CHECK_PLATFORM = "mac";

// Asks the server whether it has another bundle for this launcher, with the
// query "version" (the active bundle's), "platform"
// (UPDATE_CHECK_PLATFORM) and "app" (`app_version`). Without an
// active bundle: false, and no request. Otherwise true exactly when the
// reply has "update" true and a "version" that differs from the pending
// bundle's (or nothing is pending); it is not compared with the active one.
// Fails: the client's own text; "update check failed: {}"; "update check
// HTTP {status}"; "update check parse failed: {}".
Result<bool> update_available(std::string_view app_version, const ClientSettings& settings);

// GET of an archive into memory. Sends Downloading{0, total} first, then at
// most one event per PROGRESS_INTERVAL, and Downloading{all, total} at the
// end; total is the reply's Content-Length, else `expected_size`, else none.
// Neither is enforced: the digest check judges the bytes. The archive is
// held once, in a buffer reserved for the reply's Content-Length when it is
// within max_bundle_bytes, else grown in place as the body arrives.
// Fails (no further event): the client's own text; "bundle download failed:
// {}" (unparsable address, request failed); "bundle HTTP {status}"; "bundle
// download interrupted: {}" (a read failed or waited longer than the
// time-out, or no memory was left for the archive: "out of memory");
// "bundle exceeds maximum size" (more than max_bundle_bytes, announced or
// received).
Result<ByteBuffer> download_bytes(std::string_view url, std::optional<std::uint64_t> expected_size,
                                  const OnProgress& on_progress, const ClientSettings& settings);

// ---- Startup and background update flows -----------------------------------
//
// These decide which bundle runs and when bundles are fetched, installed,
// activated and removed. They keep no state: each step reads the pointer
// files afresh. Each takes BUNDLE_OP itself: startup_bundle, ensure_bundle
// (download included), pending_to_activate, confirm_active, activate_pending
// and prune_inactive for their whole run; prepare_update only around each
// install. `on_progress` is therefore called with BUNDLE_OP held; `on_ready`
// never is. `settings` names the bundle server the requests go to and the key
// its archives are verified with.

// Borrowed; called synchronously on the caller's thread with a newly pending
// version.
using OnReady = std::function<void(const std::string& version)>;

// The bundle to start at boot: the active bundle, else the seed bundle under
// `resource_dir` installed as active (progress goes to `on_progress`).
// Fails: the seed install's own text; "no Kestrune engine installed".
Result<Bundle> startup_bundle(const std::optional<std::filesystem::path>& resource_dir,
                              const OnProgress& on_progress) EXCLUDES(BUNDLE_OP);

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
