// The application context: the one record the shell is built from. Everything
// in it is fixed when the application is built; the application makes it once
// per process, in memory, and hands it to the shell's builder, which keeps it
// for the life of the process and never changes it.
//
// The page scripts are the shell's own: with `AppSettings::global_page_api`
// on, the shell gives every page it shows (local or remote) the bridge object
// `__SHELL__` and its facilities' page APIs. Which commands a page may call
// is decided by `Context::acl` alone.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/acl.h"
#include "shell/app.h"

namespace shell {

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre{};    // without the '-'; empty when none
  std::string build{};  // without the '+'; empty when none

  bool operator==(const SemanticVersion&) const = default;
};

// Errors: "invalid semantic version `{}`: {}" with the reason.
kestrune::Result<SemanticVersion> parse_semantic_version(std::string_view text);
// The text form, e.g. "1.0.2", "2.0.0-rc.1+7".
std::string to_string(const SemanticVersion& version);
// Semantic-version precedence, then build metadata to break the tie (in the
// same order as pre-release identifiers), so two versions are equal only
// when written alike.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);
// A version text without its leading "v" characters, as releases are often tagged.
std::string_view without_leading_v(std::string_view text);

// ---- Configuration -----------------------------------------------------------

struct Identity {
  std::string product_name{};      // the package name; the log file is named after it
  std::string main_binary_name{};  // the executable's name inside the install
  std::string version{};           // the version text
  std::string identifier{};        // names per-user directories and the single-instance socket
};

struct BuildSettings {
  std::string dev_url{};       // used only by development builds, in place of the assets
  std::string frontend_dir{};  // where the embedded assets came from, relative to the project
};

// The application settings that have a meaning for this shell. The context
// lists no windows and no tray icon: the application makes both in code, so
// the shell makes none at build time.
struct AppSettings {
  std::optional<std::string> content_security_policy{};  // none: no policy is added to pages
  bool freeze_prototype = false;
  bool asset_protocol = false;  // pages may not read local files by URL
  bool macos_private_api = false;
  bool global_page_api = true;  // `__SHELL__` in every page
};

// The packaging settings that the running application relies on.
struct PackagingSettings {
  std::vector<std::string> icons{};              // in order; the first PNG gives the window icon
  std::vector<std::string> external_binaries{};  // placed beside the executable under their file name
  std::vector<std::string> resources{};
};

struct Config {
  Identity identity{};
  BuildSettings build{};
  AppSettings app{};
  PackagingSettings packaging{};
  // Plugin name -> its settings. A facility with no entry runs with its
  // defaults. The self-update facility reads "updater": {"endpoints": [..],
  // "pubkey": ".."}.
  std::map<std::string, kestrune::json::Value> plugins{};
};

// ---- Embedded assets -----------------------------------------------------------

// One file of the frontend directory, stored Brotli-compressed in the
// executable. `brotli` points at static storage.
struct EmbeddedAsset {
  std::string_view path{};  // request path, e.g. "/index.html"
  std::span<const std::uint8_t> brotli{};
  std::size_t size = 0;  // bytes after decompression
};

// The fixed map from request path to stored bytes, in the build's order.
struct EmbeddedAssets {
  std::vector<EmbeddedAsset> entries{};
};

// The entry for an exact request path, or null.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path);

// The asset's original bytes. Errors: "decompress asset {}: {}" with the
// path and "corrupt data" or "size mismatch".
kestrune::Result<std::string> decompress(const EmbeddedAsset& asset);

// The content type served for a request path, by its extension:
// "text/html; charset=utf-8", "image/png", "text/css; charset=utf-8",
// "text/javascript; charset=utf-8", "image/svg+xml", "application/json",
// "image/x-icon", and "application/octet-stream" for anything else.
std::string_view content_type(std::string_view path);

// ---- Package information ---------------------------------------

struct PackageInfo {
  std::string name{};
  SemanticVersion version{};
  std::string authors{};
  std::string description{};
  std::string package_name{};
};

// How pages reach the bridge: directly, with no isolation frame between.
enum class BridgePattern { Direct };

// ---- The context ------------------------------------------------------------

struct Context {
  Config config{};
  EmbeddedAssets assets{};
  Image default_window_icon{};       // 32x32 RGBA, rows from the top
  std::optional<Image> app_icon{};   // none: the window icon serves
  std::optional<Image> tray_icon{};  // none: the application makes its tray icon in code
  PackageInfo package_info{};
  BridgePattern pattern = BridgePattern::Direct;
  Acl acl{};
};

}  // namespace shell
