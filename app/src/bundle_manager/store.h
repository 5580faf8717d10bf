// bundle_manager: the data directory, the versions and the pointer files.
//
// Nothing here is cached: every call resolves the data directory again and
// reads the pointer files afresh, so the disk is the only state and a pointer
// edited by hand is seen by the next read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "bundle_manager/types.h"
#include "identity.h"

namespace kestrune::bundle_manager {

// The content of "active.json" / "pending.json": JSON keys "version" and
// "path", both required strings; other keys are ignored when reading.
struct ActivePointer {
  std::string version;
  std::string path;  // the bundle directory as display text (invalid UTF-8 replaced)
};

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

}  // namespace kestrune::bundle_manager
