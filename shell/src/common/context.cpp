/*
 * Parses, prints and orders semantic versions, and reads Brotli-compressed embedded assets.
 * Parsing splits off build metadata at the first '+', then the pre-release at the first '-', then
 * requires exactly three numbers. `compare` orders by the numbers, then the pre-release, then the
 * build. Assets are found by exact path, decompressed to exactly their recorded size, and given a
 * MIME type from their extension.
 */
#include "shell/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <tuple>

#include "base/number.h"

namespace shell {
namespace {

using kestrune::fail;
using kestrune::Result;

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones of the
// pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // An empty list fails, and so does any empty part: "a..b" and "a." are rejected.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    bool numeric = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Only the pre-release rule rejects "01"; "0" and "0a" pass.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers: numbers by value and below words, words in
// ASCII order, and a shorter list below a longer one it begins.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  // Example: "alpha.1" against "alpha.beta" — "alpha" ties, then the number 1 is below the word
  // "beta", so the result is less.
  while (!a.empty() && !b.empty()) {
    std::string_view x = a.substr(0, a.find('.'));
    std::string_view y = b.substr(0, b.find('.'));
    a.remove_prefix(std::min(a.size(), x.size() + 1));
    b.remove_prefix(std::min(b.size(), y.size() + 1));
    bool x_number = all_digits(x), y_number = all_digits(y);
    if (x_number != y_number) return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x_number) {
      // Leading zeros are dropped and then lengths compared, so numbers of any size are ordered
      // without overflow. "007" equals "7", and "10" is above "9".
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
    }
    if (auto order = x.compare(y) <=> 0; order != 0) return order;
  }
  // "alpha" against "alpha.1" is less, and two exhausted lists are equal.
  return !a.empty() <=> !b.empty();
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view name) {
  if (part.empty()) return fail("empty {} version number", name);
  // "0" is accepted, but "00" and "01" are not.
  if (part.size() > 1 && part[0] == '0') return fail("{} version number has a leading zero", name);
  auto value = kestrune::parse_digits<std::uint64_t>(part);
  if (!value && value.error() == kestrune::NumberError::TooLarge) return fail("{} version number is too large", name);
  if (!value) return fail("{} version number is not a number", name);
  return *value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto invalid = [&](const std::string& reason) { return fail("invalid semantic version `{}`: {}", text, reason); };
  SemanticVersion version;
  std::string_view core = text;
  // For "1.2.3-rc.1+build.5", the build is "build.5", the pre-release is "rc.1" and the core is
  // "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid("invalid build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) return invalid("invalid pre-release");
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return invalid("expected MAJOR.MINOR.PATCH");
    auto number = parse_number(core.substr(0, dot), names[i]);
    if (!number) return invalid(number.error());
    *fields[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
    return order;
  // A pre-release ranks below the release; build metadata breaks the tie.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  // An empty build ranks below any non-empty one, so "1.0.0" is below "1.0.0+a".
  return compare_identifiers(a.build, b.build);
}

// Every leading 'v' is stripped: "vv1.0" becomes "1.0".
std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Linear search by exact path; the first match wins, and nullptr means absent.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path) {
  for (const EmbeddedAsset& asset : assets.entries)
    if (asset.path == path) return &asset;
  return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  // One byte more than expected is offered so that an entry longer than its
  // recorded size is caught instead of cut short.
  std::string out(asset.size + 1, '\0');
  std::size_t decoded_size = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                                       reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("decompress asset {}: corrupt data", asset.path);
  if (decoded_size != asset.size) return fail("decompress asset {}: size mismatch", asset.path);
  // Drops the spare byte once the size has been confirmed.
  out.resize(decoded_size);
  return out;
}

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view extension, mime;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".png", "image/png"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  // The suffix match is case-sensitive and the first table entry wins, so "logo.PNG" gets
  // "application/octet-stream".
  for (const Type& type : TYPES)
    if (path.ends_with(type.extension)) return type.mime;
  return "application/octet-stream";
}

}  // namespace shell
