// bundle_manager: the bundle server client.
//
// The launcher's side of the bundle server protocol. Each call builds an
// HTTP client for its one request and blocks the calling thread; nothing is
// locked, cached, retried, written to disk or logged. Where an error text
// shows a status it is the code and its reason phrase ("404 Not Found", or
// "599 <unknown status code>"); any status outside 200-299 is an error and
// its body is not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/result.h"
#include "bundle_manager/types.h"

namespace kestrune::bundle_manager {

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

}  // namespace kestrune::bundle_manager
