// Release manifests: the JSON object a release endpoint answers with, read
// into the release it announces. Other keys are ignored: "version" (or
// "name"; leading "v" characters dropped, the rest a semantic version),
// optional "notes", optional "pub_date" (an RFC 3339 date-time), and either
// "platforms" (platform key -> {"url", "signature"}; the keys of
// RELEASE_PLATFORM_KEYS are tried in order) or a top-level "url" and
// "signature". Pure functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/context.h"

namespace shell {

// Release-manifest platform keys, tried in this order (the build's OS and CPU).
inline constexpr std::string_view RELEASE_PLATFORM_KEYS[] = {"linux-x86_64-app", "linux-x86_64"};
inline constexpr std::string_view MACOS_RELEASE_PLATFORM_KEYS[] = {"darwin-aarch64-app", "darwin-aarch64"};

// Where one platform's archive is and its signature text.
struct ReleaseEntry {
  std::string url{};
  std::string signature{};
};

struct Release {
  std::string version{};  // without leading "v"
  SemanticVersion parsed{};
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  std::optional<std::map<std::string, ReleaseEntry, std::less<>>> platforms{};
  std::optional<ReleaseEntry> everywhere{};  // the top-level entry, without "platforms"
};

// Reads a manifest's body. Errors: the JSON reader's texts; the texts of
// parse_semantic_version; "missing field `version`"; "duplicate field `{}`"
// for a platform key given twice; "invalid `pub_date` `{}`: expected an RFC
// 3339 date-time"; "invalid `url` `{}`: {}"; "the `url` field was not set on
// the updater response", "the `signature` field was not set on the updater
// response".
kestrune::Result<Release> read_release(std::string_view body);

// The entry this build installs: the top-level one, else the first of
// RELEASE_PLATFORM_KEYS the release names. Error: "None of the fallback
// platforms `[\"a\", \"b\"]` were found in the response `platforms` object".
kestrune::Result<ReleaseEntry> entry_for_this_platform(const Release& release);

// RFC 3339 section 5.6: full-date "T" full-time, with the ranges of 5.7.
bool is_rfc3339(std::string_view text);

}  // namespace shell
