// The self-update facility's operations: make an updater from the running
// application's "updater" settings (see updater.h), check the release
// manifest, then download the update archive, verify its signature and
// install it over the application's install directory (the directory that
// holds the executable). The running process keeps running what it started
// with until it is relaunched.
//
// Release manifest (JSON object; other keys are ignored): "version" (or
// "name"; leading "v" characters dropped, the rest a semantic version),
// optional "notes", optional "pub_date" (an RFC 3339 date-time), and either
// "platforms" (platform key -> {"url", "signature"}; the keys of
// RELEASE_PLATFORM_KEYS are tried in order) or a
// top-level "url" and "signature". Status 204 means no update.
//
// Signature texts are base64 of a two-line public-key file ("Ed" + key id +
// Ed25519 key) and of a four-line signature file ("Ed": signed over the
// archive, "ED": over its BLAKE2b-512 digest; a trusted comment and its
// global signature).
//
// Every request carries the updater's time limit over the whole exchange,
// from connecting to the end of the body. Blocking; any thread.
// Log target: "shell::self_update".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace shell {

// The longest release manifest and update archive accepted; a longer body
// ends its request.
inline constexpr std::uint64_t MAX_RELEASE_MANIFEST_BYTES = std::uint64_t{1} << 20;
inline constexpr std::uint64_t MAX_UPDATE_ARCHIVE_BYTES = std::uint64_t{1} << 30;

// Release-manifest platform keys, tried in this order (the build's OS and CPU).
inline constexpr std::string_view RELEASE_PLATFORM_KEYS[] = {"linux-x86_64-app", "linux-x86_64"};
inline constexpr std::string_view MACOS_RELEASE_PLATFORM_KEYS[] = {"darwin-aarch64-app", "darwin-aarch64"};

struct Updater {
  std::vector<std::string> endpoints{};  // tried in order until one answers
  std::string pubkey{};                  // base64 of the public-key file
  std::string current_version{};         // the running application's
  std::chrono::milliseconds timeout{};
  std::filesystem::path install_dir{};
  std::string executable_name{};  // must be in an update before it is installed
  std::string user_agent{};
  // Tests lower these; the shipped values are the constants above.
  std::uint64_t max_manifest_bytes = MAX_RELEASE_MANIFEST_BYTES;
  std::uint64_t max_archive_bytes = MAX_UPDATE_ARCHIVE_BYTES;
};

// An updater bound to the running application's settings, version and
// install directory. Errors: the texts of updater_config, "no update
// endpoint is configured", "invalid public key: {}", and the texts of
// App::resource_dir.
kestrune::Result<Updater> make_updater(const App& app, std::chrono::milliseconds timeout);

struct Update {
  Updater updater{};
  std::string version{};          // the release's, without leading "v"
  std::string current_version{};  // the running application's
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  std::string download_url{};
  std::string signature{};
};

// Fetches the manifest (Accept: application/json). None when the server
// answers 204 or the release is not newer than the running version (by
// semantic-version precedence, then build metadata). Errors: the HTTP
// client's text; "release manifest exceeds maximum size" for a body longer
// than `max_manifest_bytes`; "Could not fetch a valid release JSON from the
// remote" for another status outside 200-299; the texts of
// read_release_manifest.
kestrune::Result<std::optional<Update>> check(const Updater& updater);

// Reads the body of a manifest reply as `check` does. Errors: the JSON
// reader's texts; "invalid `pub_date` `{}`: expected an RFC 3339 date-time";
// "invalid `url` `{}`: {}"; "the `url` field was not set on the updater
// response", "the `signature` field was not set on the updater response";
// "None of the fallback platforms `[\"a\", \"b\"]` were found in the
// response `platforms` object".
kestrune::Result<std::optional<Update>> read_release_manifest(const Updater& updater, std::string_view body);

// Called for each piece of the archive as it arrives, with the announced
// length when there is one.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

// Downloads the archive (Accept: application/octet-stream), verifies it and
// installs it; `finished` runs once the download is complete. Errors: the
// HTTP client's text; "update archive exceeds maximum size" for a body (or an
// announced length) above `max_archive_bytes`; "Download request failed with
// status: {}" ("404 Not Found"); the texts of verify_signature and
// install_archive.
kestrune::Status download_and_install(const Update& update, const DownloadProgress& progress,
                                      const DownloadFinished& finished);

// Checks `data` against a signature text under a public-key text (both
// base64), then the version named in the trusted comment, if any, against
// `version`. Errors: "invalid public key: {}", "invalid signature: {}" (a
// malformed text), "the signature's key id {} does not match the public
// key's {}", "the update's signature does not verify", "the trusted
// comment's signature does not verify", "The update was signed for version
// {} but the update endpoint announced version {}. The endpoint response may
// have been tampered with to force installing a different release."
kestrune::Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                  std::string_view pubkey, std::string_view version);

// Unpacks a tar.gz holding one application directory (which must contain
// `executable_name`) beside `install_dir` and swaps it in; a failure at any
// step leaves `install_dir` as it was. Entries with absolute paths or "..",
// entries through or over a link of the archive, and hard links to anything
// but an earlier file of the archive are refused; the application directory
// must be a directory, not a link. The new application and the swap are on
// disk before this returns, as far as the file system flushes a directory:
// once swapped, a failed flush of the parent is logged as a warning, never
// the install's failure. Errors: "unpack the update: {}", "the update
// archive must hold one application directory", "the update has no `{}`
// executable", "replace {}: {}" with the install directory and the system's
// text.
kestrune::Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& install_dir,
                                 std::string_view executable_name);

}  // namespace shell
