// The bundle store's foundation: where the data directory is, the version
// rules, and the two pointer files.
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/number.h"
#include "base/text.h"
#include "bundle_manager/store.h"

namespace kestrune::bundle_manager {
namespace fs = std::filesystem;
namespace {

// The pointer files' names inside the data directory, and the entry script whose presence as a
// regular file is what makes a named directory count as a bundle.
constexpr std::string_view ACTIVE_FILE = "active.json";
constexpr std::string_view PENDING_FILE = "pending.json";
constexpr std::string_view ENTRY_SCRIPT = "server.js";

// The error_code overload turns a missing path, a permission error or a broken link into false
// instead of an exception, so each of these simply reads as "no file".
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// The version in double quotes with escapes, so a hostile version shows up
// readably in logs and on the launcher page.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Walks by code point: on success next_code_point has already moved i past the whole sequence,
  // and the failure branch consumes one byte itself with i++, so the loop always advances; for
  // example, 1"2 comes out as "1\"2".
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {  // an invalid byte: shown by its value
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i++]));
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(*cp));
        else out += text.substr(start, i - start);
    }
  }
  return out + "\"";
}

// "1.x.3" gives parts 1, 0, 3: a part that fails parse_digits becomes 0 rather than an error.
std::uint64_t version_part(std::string_view part) { return parse_digits<std::uint64_t>(part).value_or(0); }

std::vector<std::uint64_t> version_parts(std::string_view version) {
  // The pre-release and build suffixes are cut off before splitting, so "2.10.0-beta+7" orders
  // exactly like "2.10.0". Because each part is pushed before the dot is checked, "" yields [0]
  // and "1." yields [1, 0].
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = version.find('.');
    parts.push_back(version_part(version.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

// The data directory is created first because the replacement writes its temporary file beside the
// target, which fails when the directory does not exist yet.
Status write_pointer(std::string_view file, std::string_view version, const fs::path& dir) {
  TRY_ASSIGN(fs::path data_dir, app_data_dir());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("create data dir: {}", ec.message());
  ActivePointer pointer{.version = std::string(version), .path = dir.string()};
  json::Value value = json::Value::object();
  value["version"] = pointer.version;
  value["path"] = pointer.path;  // the writer replaces bytes that are not UTF-8
  std::string text = json::to_pretty(value);
  TRY_ASSIGN(data_dir, app_data_dir());
  // Through a temporary file and a rename: a crash or a full disk must never
  // leave the pointer empty or half-written, which would forget the bundle.
  return write_file_replacing(data_dir / file, text, LOG_TARGET);
}

// None only when the data directory cannot be resolved; whether the file exists is left to the
// reader.
std::optional<fs::path> data_file(std::string_view name) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

}  // namespace

// A parse error, a non-object value or a missing or non-string key all collapse to nullopt, so
// callers cannot tell which of them failed.
std::optional<ActivePointer> parse_pointer(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !json::expect_object(*value, "ActivePointer")) return std::nullopt;
  auto version = json::required<std::string>(*value, "version");
  auto path = json::required<std::string>(*value, "path");
  if (!version || !path) return std::nullopt;
  return ActivePointer{.version = std::move(*version), .path = std::move(*path)};
}

Result<fs::path> bundles_root() {
  TRY_ASSIGN(fs::path data_dir, app_data_dir());
  fs::path root = data_dir / "bundles";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("create bundles dir: {}", ec.message());
  return root;
}

Status validate_version(std::string_view version) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  };
  bool valid = !version.empty() && version.size() <= 64;
  for (char c : version) valid = valid && allowed(c);
  if (!valid) return fail("invalid bundle version {}", quoted(version));
  return ok();
}

bool version_lt(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  // Compares part by part over the longer list, padding with 0: "1.9" is lower than "1.10" because
  // 9 < 10 numerically, while "1.2" and "1.2.0" are equal, so neither is lower than the other.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

Status write_active(std::string_view version, const fs::path& dir) { return write_pointer(ACTIVE_FILE, version, dir); }

Status write_pending(std::string_view version, const fs::path& dir) {
  return write_pointer(PENDING_FILE, version, dir);
}

// A missing file is not an error for fs::remove, and the error_code overload keeps any other
// failure from throwing.
void clear_pending() {
  if (auto file = data_file(PENDING_FILE)) {
    std::error_code ec;
    fs::remove(*file, ec);
  }
}

std::optional<Bundle> pointer_bundle(const std::optional<fs::path>& location, std::string_view label) {
  if (!location) return std::nullopt;
  auto text = read_whole_file(*location);
  // The UTF-8 check runs before JSON parsing, so a file holding invalid bytes is dropped silently
  // rather than reaching the parser.
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto pointer = parse_pointer(*text);
  if (!pointer) return std::nullopt;
  fs::path dir(pointer->path);
  if (!is_file(dir / ENTRY_SCRIPT)) {
    log::warn(LOG_TARGET, "{} bundle has no {} ({}); ignoring pointer", label, ENTRY_SCRIPT, pointer->path);
    return std::nullopt;
  }
  return Bundle{.version = std::move(pointer->version), .path = std::move(dir)};
}

fs::path directory_name(const fs::path& dir) {
  fs::path normal = dir.lexically_normal();
  // The parent_path branch covers the trailing-separator form that lexical normalisation leaves:
  // "/b/v1/" has an empty filename, so its name is taken from "/b/v1".
  fs::path name = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name;
}

std::optional<Bundle> installed_bundle() { return pointer_bundle(data_file(ACTIVE_FILE), "cached"); }

std::optional<Bundle> pending_bundle() { return pointer_bundle(data_file(PENDING_FILE), "pending"); }

std::optional<std::string> pending_other_than(std::string_view version) {
  auto pending = pending_bundle();
  // This goes through pending_bundle, so a pending pointer whose directory lacks server.js counts
  // as no pending bundle at all.
  if (!pending || pending->version == version) return std::nullopt;
  return pending->version;
}

// The lock is held only for this single pointer write, so callers must not already hold BUNDLE_OP.
Status set_active(const Bundle& bundle) {
  MutexLock lock(BUNDLE_OP);
  return write_active(bundle.version, bundle.path);
}

Status set_pending(const Bundle& bundle) {
  MutexLock lock(BUNDLE_OP);
  return write_pending(bundle.version, bundle.path);
}

std::optional<fs::path> find_seed_dir(const fs::path& resource_dir) {
  // The candidates are tried in order and the first one holding both files wins, so
  // "resources/seed-bundle" takes precedence over "seed-bundle".
  for (const fs::path& candidate : {resource_dir / "resources" / "seed-bundle", resource_dir / "seed-bundle"}) {
    if (is_file(candidate / "version") && is_file(candidate / "bundle.zip")) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> seed_version(const fs::path& resource_dir) {
  auto dir = find_seed_dir(resource_dir);
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / "version");
  if (!text || !valid_utf8(*text)) return std::nullopt;
  // The text is trimmed before it is validated, so a version file ending in a newline is still
  // accepted.
  std::string version(trim_unicode_white_space(*text));
  if (!validate_version(version)) return std::nullopt;
  return version;
}

bool seed_is_newer(std::string_view current, std::string_view seed) {
  auto pending = pending_bundle();
  // For example, with current "1.2", pending "1.5" and seed "1.4", the baseline is 1.5 and the
  // result is false. With pending "1.0", the pending version is ignored, the baseline stays 1.2
  // and the result is true.
  std::string_view baseline = pending && version_lt(current, pending->version) ? pending->version : current;
  return version_lt(baseline, seed);
}

// Constant-initialised: ready before any other global's constructor runs.
constinit Mutex BUNDLE_OP;

}  // namespace kestrune::bundle_manager
