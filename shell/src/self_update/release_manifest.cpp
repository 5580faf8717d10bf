/*
 * Turns the JSON body an update endpoint returns into a Release, then picks the download entry for
 * this machine. The version comes from "version", else "name", loses a leading "v" and must parse
 * as a semantic version; "notes" and "pub_date" are optional, and a pub_date must pass is_rfc3339.
 * A "platforms" object of url/signature entries, when present, wins over any top-level "url" and
 * "signature". entry_for_this_platform takes the single top-level entry if set, else the first key
 * of RELEASE_PLATFORM_KEYS found in platforms.
 */
#include "shell/release_manifest.h"

#include <fmt/ranges.h>

#include <vector>

#include "base/json.h"
#include "base/number.h"
#include "base/url.h"

namespace shell {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace json = kestrune::json;

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

Status check_absolute_url(const std::string& url) {
  if (auto parsed = kestrune::url::parse_url(url); !parsed) return fail("invalid `url` `{}`: {}", url, parsed.error());
  return kestrune::ok();
}

// Both strings are read before the url is checked, so a missing signature is reported ahead of a
// bad url.
Result<ReleaseEntry> read_entry(const json::Value& value) {
  TRY(json::expect_object(value, "ReleaseManifestPlatform"));
  TRY_ASSIGN(std::string url, json::required<std::string>(value, "url"));
  TRY_ASSIGN(std::string signature, json::required<std::string>(value, "signature"));
  TRY(check_absolute_url(url));
  return ReleaseEntry{std::move(url), std::move(signature)};
}

}  // namespace

// Worked case "2024-02-29T12:00:00.5+01:00": 2024 is leap, so day 29 passes; one fraction digit
// moves `at` from 19 to 21; sign at 21, colon at 24, offset 01:00, and 21 + 6 equals the length
// 27.
bool is_rfc3339(std::string_view text) {
  // The field of exactly `digits` digits at `at`, or -1.
  auto number = [&](std::size_t at, std::size_t digits) -> int {
    if (at + digits > text.size()) return -1;
    // Any field parse_digits does not accept becomes -1, which every range check below rejects.
    return kestrune::parse_digits<int>(text.substr(at, digits)).value_or(-1);
  };
  auto is = [&](std::size_t at, std::string_view chars) {
    return at < text.size() && chars.find(text[at]) != std::string_view::npos;
  };
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Fields are read before the separators are checked; a field past the end of the text is -1.
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // The year only has to be four digits, so 0000 passes.
  if (year < 0 || !is(4, "-") || !is(7, "-") || !is(10, "Tt") || !is(13, ":") || !is(16, ":")) return false;
  // A second of 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60)
    return false;
  // Month is already 1..12 here, so the index is in range; 2023-02-29 gives 28 + 0 and fails.
  if (day > DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  std::size_t at = 19;
  if (is(at, ".")) {
    std::size_t digits = 0;
    while (at + 1 + digits < text.size() && is(at + 1 + digits, "0123456789")) ++digits;
    if (digits == 0) return false;
    at += 1 + digits;
  }
  // "Z" must be the very last character.
  if (is(at, "Zz")) return at + 1 == text.size();
  if (!is(at, "+-") || !is(at + 3, ":")) return false;
  int offset_hour = number(at + 1, 2), offset_minute = number(at + 4, 2);
  // The offset must end the text exactly: at + 6 covers sign, two digits, colon and two digits.
  return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59 && at + 6 == text.size();
}

Result<Release> read_release(std::string_view body) {
  TRY_ASSIGN(json::Value manifest, json::parse(body));
  TRY(json::expect_object(manifest, "RemoteRelease"));
  Release release;
  TRY_ASSIGN(std::optional<std::string> version, json::optional<std::string>(manifest, "version"));
  if (!version) {
    TRY_ASSIGN(version, json::optional<std::string>(manifest, "name"));
  }
  if (!version) return fail("missing field `version`");
  // Stored without the "v", so "v1.2.3" becomes "1.2.3" both here and in the Update built from it.
  release.version = std::string(without_leading_v(*version));
  TRY_ASSIGN(release.parsed, parse_semantic_version(release.version));
  TRY_ASSIGN(release.notes, json::optional<std::string>(manifest, "notes"));
  TRY_ASSIGN(release.pub_date, json::optional<std::string>(manifest, "pub_date"));
  if (release.pub_date && !is_rfc3339(*release.pub_date))
    return fail("invalid `pub_date` `{}`: expected an RFC 3339 date-time", *release.pub_date);
  TRY_ASSIGN(std::optional<json::Value> platforms, json::optional<json::Value>(manifest, "platforms"));
  if (platforms) {
    TRY(json::expect_object(*platforms, "platforms"));
    // Set even for an empty object, so the platform lookup then fails rather than falling back to
    // a top-level url.
    release.platforms.emplace();
    // The reader keeps a key given twice twice; which entry to trust would be a guess.
    for (const auto& [key, value] : platforms->items()) {
      if (release.platforms->contains(key)) return fail("duplicate field `{}`", key);
      TRY_ASSIGN(ReleaseEntry entry, read_entry(value));
      release.platforms->emplace(key, std::move(entry));
    }
    // With platforms present, top-level "url" and "signature" are never read.
    return release;
  }
  TRY_ASSIGN(std::optional<std::string> url, json::optional<std::string>(manifest, "url"));
  if (!url) return fail("the `url` field was not set on the updater response");
  TRY_ASSIGN(std::optional<std::string> signature, json::optional<std::string>(manifest, "signature"));
  if (!signature) return fail("the `signature` field was not set on the updater response");
  TRY(check_absolute_url(*url));
  release.everywhere = ReleaseEntry{std::move(*url), std::move(*signature)};
  return release;
}

Result<ReleaseEntry> entry_for_this_platform(const Release& release) {
  if (release.everywhere) return *release.everywhere;
  std::vector<std::string> tried;
  for (std::string_view key : RELEASE_PLATFORM_KEYS) {
    // Without platforms, `tried` stays empty and the failure lists no keys.
    if (!release.platforms) continue;
    if (auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
    // Quoted keys collected only for the failure message, in RELEASE_PLATFORM_KEYS order.
    tried.push_back(fmt::format("\"{}\"", key));
  }
  return fail("None of the fallback platforms `[{}]` were found in the response `platforms` object",
              fmt::join(tried, ", "));
}

}  // namespace shell
