// The self-update facility's operations: make an updater from the running
// application's "updater" settings (see updater.h), check the release
// manifest, then download the update archive, verify its signature and
// install it over the application's install directory (the directory that
// holds the executable). The running process keeps running what it started
// with until it is relaunched.
//
// The release manifest's reading is release_manifest.h's, the signature's
// check signature.h's and the install archive_install.h's.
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

// Reads the body of a manifest reply as `check` does: the release, if it is
// newer than the running version, for this build's platform. Errors: the
// texts of read_release, parse_semantic_version (the running version's) and
// entry_for_this_platform.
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

}  // namespace shell
