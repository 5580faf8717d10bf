#include "shell/context.h"

#include <brotli/decode.h>

#include <algorithm>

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
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    bool numeric = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view name) {
  if (part.empty()) return fail("empty {} version number", name);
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
  for (const Type& type : TYPES)
    if (path.ends_with(type.extension)) return type.mime;
  return "application/octet-stream";
}

}  // namespace shell
