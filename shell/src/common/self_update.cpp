// The self-update facility: the http module for the two requests, the
// crypto module for the signature (Ed25519, BLAKE2b-512, base64), libarchive
// to unpack.
#include "shell/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
#include <map>
#include <memory>
#include <tuple>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/context.h"
#include "shell/updater.h"

namespace shell {

using kestrune::bytes_of;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace fs = std::filesystem;
namespace crypto = kestrune::crypto;
namespace http = kestrune::http;
namespace json = kestrune::json;

namespace {

constexpr std::string_view TARGET = "shell::self_update";

// ---- Requests -----------------------------------------------------------------

struct Reply {
  long status = 0;
  bool success = false;  // a status in 200-299
  kestrune::ByteBuffer body{};
};

// One GET with the updater's limit over the whole exchange; any status is a
// reply. Fails with `too_large` when the body (or its announced length) is
// longer than `limit`, else with the HTTP client's text. The body is held in
// one buffer that grows in place, never past `limit`: reserved for exactly
// the announced length, else grown as the body arrives.
Result<Reply> get(const Updater& updater, const std::string& url, std::string_view accept, std::uint64_t limit,
                  std::string_view too_large, const DownloadProgress* progress) {
  TRY_ASSIGN(http::Client client, http::Client::create({
                                      .request_timeout = updater.timeout,
                                      .transfer_timeout = updater.timeout,
                                      .accept = std::string(accept),
                                      .user_agent = updater.user_agent,
                                  }));
  TRY_ASSIGN(http::Response response, std::move(client).get(url));
  const std::optional<std::uint64_t> total = response.content_length();
  std::function<void(std::size_t)> on_piece;
  if (progress && *progress) on_piece = [&](std::size_t piece) { (*progress)(piece, total); };
  TRY_ASSIGN(std::optional<kestrune::ByteBuffer> body, response.read_capped(static_cast<std::size_t>(limit), on_piece));
  if (!body) return fail("{}", too_large);
  return Reply{.status = response.status(), .success = response.success(), .body = std::move(*body)};
}

// ---- Versions -----------------------------------------------------------------

std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers: numbers by value and below words, words in
// ASCII order, and a shorter list below a longer one it begins.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    std::string_view x = a.substr(0, a.find('.'));
    std::string_view y = b.substr(0, b.find('.'));
    a.remove_prefix(std::min(a.size(), x.size() + 1));
    b.remove_prefix(std::min(b.size(), y.size() + 1));
    bool x_number = all_digits(x), y_number = all_digits(y);
    if (x_number != y_number) return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x_number) {
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
    }
    if (auto order = x.compare(y) <=> 0; order != 0) return order;
  }
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
    return order;
  // A pre-release ranks below the release; build metadata breaks the tie.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  return compare_identifiers(a.build, b.build);
}

// ---- Manifest -----------------------------------------------------------------

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// RFC 3339 section 5.6: full-date "T" full-time, with the ranges of 5.7.
bool is_rfc3339(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t digits) -> int {
    if (at + digits > text.size() || !all_digits(text.substr(at, digits))) return -1;
    int value = 0;
    for (char c : text.substr(at, digits)) value = value * 10 + (c - '0');
    return value;
  };
  auto is = [&](std::size_t at, std::string_view chars) {
    return at < text.size() && chars.find(text[at]) != std::string_view::npos;
  };
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || !is(4, "-") || !is(7, "-") || !is(10, "Tt") || !is(13, ":") || !is(16, ":")) return false;
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60)
    return false;
  if (day > DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  std::size_t at = 19;
  if (is(at, ".")) {
    std::size_t digits = 0;
    while (at + 1 + digits < text.size() && all_digits(text.substr(at + 1 + digits, 1))) ++digits;
    if (digits == 0) return false;
    at += 1 + digits;
  }
  if (is(at, "Zz")) return at + 1 == text.size();
  if (!is(at, "+-") || !is(at + 3, ":")) return false;
  int offset_hour = number(at + 1, 2), offset_minute = number(at + 4, 2);
  return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59 && at + 6 == text.size();
}

Status check_absolute_url(const std::string& url) {
  if (auto parsed = http::parse_url(url); !parsed) return fail("invalid `url` `{}`: {}", url, parsed.error());
  return kestrune::ok();
}

struct Entry {
  std::string url{};
  std::string signature{};
};

Result<Entry> read_entry(const json::Value& value) {
  TRY(json::expect_object(value, "ReleaseManifestPlatform"));
  TRY_ASSIGN(std::string url, json::required<std::string>(value, "url"));
  TRY_ASSIGN(std::string signature, json::required<std::string>(value, "signature"));
  TRY(check_absolute_url(url));
  return Entry{std::move(url), std::move(signature)};
}

struct Release {
  std::string version{};
  SemanticVersion parsed{};
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  std::optional<std::map<std::string, Entry, std::less<>>> platforms{};
  std::optional<Entry> everywhere{};  // the top-level entry, without "platforms"
};

Result<Release> read_release(const json::Value& manifest) {
  TRY(json::expect_object(manifest, "RemoteRelease"));
  Release release;
  TRY_ASSIGN(std::optional<std::string> version, json::optional<std::string>(manifest, "version"));
  if (!version) {
    TRY_ASSIGN(version, json::optional<std::string>(manifest, "name"));
  }
  if (!version) return fail("missing field `version`");
  release.version = std::string(without_leading_v(*version));
  TRY_ASSIGN(release.parsed, parse_semantic_version(release.version));
  TRY_ASSIGN(release.notes, json::optional<std::string>(manifest, "notes"));
  TRY_ASSIGN(release.pub_date, json::optional<std::string>(manifest, "pub_date"));
  if (release.pub_date && !is_rfc3339(*release.pub_date))
    return fail("invalid `pub_date` `{}`: expected an RFC 3339 date-time", *release.pub_date);
  TRY_ASSIGN(std::optional<json::Value> platforms, json::optional<json::Value>(manifest, "platforms"));
  if (platforms) {
    TRY(json::expect_object(*platforms, "platforms"));
    release.platforms.emplace();
    // The reader keeps a key given twice twice; which entry to trust would be a guess.
    for (const auto& [key, value] : platforms->items()) {
      if (release.platforms->contains(key)) return fail("duplicate field `{}`", key);
      TRY_ASSIGN(Entry entry, read_entry(value));
      release.platforms->emplace(key, std::move(entry));
    }
    return release;
  }
  TRY_ASSIGN(std::optional<std::string> url, json::optional<std::string>(manifest, "url"));
  if (!url) return fail("the `url` field was not set on the updater response");
  TRY_ASSIGN(std::optional<std::string> signature, json::optional<std::string>(manifest, "signature"));
  if (!signature) return fail("the `signature` field was not set on the updater response");
  TRY(check_absolute_url(*url));
  release.everywhere = Entry{std::move(*url), std::move(*signature)};
  return release;
}

Result<Entry> entry_for_this_platform(const Release& release) {
  if (release.everywhere) return *release.everywhere;
  std::vector<std::string> tried;
  for (std::string_view key : RELEASE_PLATFORM_KEYS) {
    if (auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
    tried.push_back(fmt::format("\"{}\"", key));
  }
  return fail("None of the fallback platforms `[{}]` were found in the response `platforms` object",
              fmt::join(tried, ", "));
}

Result<std::optional<Update>> check_endpoint(const Updater& updater, const std::string& endpoint) {
  TRY_ASSIGN(Reply reply, get(updater, endpoint, "application/json", updater.max_manifest_bytes,
                              "release manifest exceeds maximum size", nullptr));
  if (reply.status == 204) return std::nullopt;
  if (!reply.success) return fail("Could not fetch a valid release JSON from the remote");
  return read_release_manifest(updater, reply.body.text());
}

}  // namespace

Result<std::optional<Update>> read_release_manifest(const Updater& updater, std::string_view body) {
  TRY_ASSIGN(json::Value manifest, json::parse(body));
  TRY_ASSIGN(Release release, read_release(manifest));
  TRY_ASSIGN(SemanticVersion current, parse_semantic_version(updater.current_version));
  if (compare(release.parsed, current) != std::strong_ordering::greater) return std::nullopt;
  TRY_ASSIGN(Entry entry, entry_for_this_platform(release));
  return Update{
      .updater = updater,
      .version = std::move(release.version),
      .current_version = updater.current_version,
      .notes = std::move(release.notes),
      .pub_date = std::move(release.pub_date),
      .download_url = std::move(entry.url),
      .signature = std::move(entry.signature),
  };
}

namespace {

// ---- Signatures ---------------------------------------------------------------

// The lines of a base64 text file; a carriage return before a line feed is dropped.
std::optional<std::vector<std::string>> decode_lines(std::string_view text) {
  auto decoded = crypto::from_base64(text);
  if (!decoded) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : kestrune::split_lines(*decoded)) lines.emplace_back(line);
  return lines;
}

constexpr std::size_t KEY_ID_BYTES = 8;

struct PublicKey {
  std::string key_id{};
  std::string key{};  // 32 bytes
};

Result<PublicKey> read_public_key(std::string_view text) {
  auto lines = decode_lines(text);
  if (!lines) return fail("invalid public key: not base64");
  if (lines->size() < 2) return fail("invalid public key: missing the key line");
  auto bytes = crypto::from_base64((*lines)[1]);
  if (!bytes) return fail("invalid public key: the key line is not base64");
  if (bytes->size() != 2 + KEY_ID_BYTES + 32) return fail("invalid public key: expected 42 bytes, got {}", bytes->size());
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return fail("invalid public key: unknown algorithm");
  return PublicKey{bytes->substr(2, KEY_ID_BYTES), bytes->substr(2 + KEY_ID_BYTES)};
}

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest
  std::string key_id{};
  std::string signature{};  // 64 bytes
  std::string trusted_comment{};
  std::string global_signature{};  // 64 bytes
};

Result<Signature> read_signature(std::string_view text) {
  constexpr std::string_view TRUSTED = "trusted comment: ";
  auto lines = decode_lines(text);
  if (!lines) return fail("invalid signature: not base64");
  if (lines->size() < 4) return fail("invalid signature: expected 4 lines, got {}", lines->size());
  auto bytes = crypto::from_base64((*lines)[1]);
  if (!bytes) return fail("invalid signature: the signature line is not base64");
  if (bytes->size() != 2 + KEY_ID_BYTES + 64) return fail("invalid signature: expected 74 bytes, got {}", bytes->size());
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("invalid signature: unknown algorithm");
  if (!(*lines)[2].starts_with(TRUSTED)) return fail("invalid signature: no trusted comment");
  auto global = crypto::from_base64((*lines)[3]);
  if (!global || global->size() != 64) return fail("invalid signature: the global signature is not 64 bytes of base64");
  return Signature{
      .prehashed = algorithm == "ED",
      .key_id = bytes->substr(2, KEY_ID_BYTES),
      .signature = bytes->substr(2 + KEY_ID_BYTES),
      .trusted_comment = (*lines)[2].substr(TRUSTED.size()),
      .global_signature = std::move(*global),
  };
}

// As the signing tool prints key ids: the little-endian number in hex.
std::string key_id_text(std::string_view id) {
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return text;
}

// Both compare as semantic versions without leading "v", or else as written.
bool same_version(std::string_view signed_version, std::string_view announced) {
  auto a = parse_semantic_version(without_leading_v(signed_version));
  auto b = parse_semantic_version(without_leading_v(announced));
  if (a && b) return *a == *b;
  return signed_version == announced;
}

// ---- Installation ---------------------------------------------------------------

// An entry's path without "." parts and empty parts ("" for the archive's
// root); none for absolute paths and paths with "..".
std::optional<std::string> relative_entry_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string clean;
  while (!path.empty()) {
    std::string_view part = path.substr(0, path.find('/'));
    path.remove_prefix(std::min(path.size(), part.size() + 1));
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* handle) const { Free(handle); }
};

void free_reader(struct archive* a) { archive_read_free(a); }
void free_writer(struct archive* a) { archive_write_free(a); }

// The kind of what each entry left at its path so far (paths relative to the
// staging directory); a later entry of the same path replaces it.
using Written = std::map<std::string, mode_t, std::less<>>;

// Whether `path` would pass through one of the symbolic links the archive
// made so far.
bool through_link(const std::string& path, const Written& written) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    auto it = written.find(std::string_view(path).substr(0, slash));
    if (it != written.end() && it->second == AE_IFLNK) return true;
  }
  return false;
}

// Unpacks `archive` into `staging`; returns the one top directory's name.
// Paths are given to the writer absolute, so its own guards against
// symbolic links would also judge the directories above `staging`; links
// made by the archive itself are tracked here instead. A hard link must name
// a regular file that an earlier entry put inside the tree.
Result<std::string> unpack(std::span<const std::uint8_t> archive, const fs::path& staging) {
  std::unique_ptr<struct archive, Deleter<struct archive, free_reader>> reader(archive_read_new());
  std::unique_ptr<struct archive, Deleter<struct archive, free_writer>> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("unpack the update: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // libarchive may fail without a message (a truncated pax header, for one).
  auto failed = [](struct archive* a) {
    const char* message = archive_error_string(a);
    if (message) return fail("unpack the update: {}", message);
    if (int error = archive_errno(a); error > 0) return fail("unpack the update: {}", kestrune::os_message(error));
    return fail("unpack the update: damaged archive");
  };
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return failed(reader.get());
  std::optional<std::string> top;
  Written written;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return failed(reader.get());
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return fail("unpack the update: an entry has no name");
    std::string name = raw_name;
    auto path = relative_entry_path(name);
    if (!path || through_link(*path, written)) return fail("unpack the update: unsafe path `{}`", name);
    if (path->empty()) continue;  // "./"
    // The writer would keep a link to a directory in place for a directory
    // entry of the same path, and later entries would pass through it.
    if (auto earlier = written.find(*path); earlier != written.end() && earlier->second == AE_IFLNK)
      return fail("unpack the update: unsafe path `{}`", name);
    std::string first = path->substr(0, path->find('/'));
    if (top && *top != first) return fail("the update archive must hold one application directory");
    top = first;
    // A tar hard link carries no file type of its own.
    const char* link = archive_entry_hardlink(entry);
    mode_t type = link ? AE_IFREG : archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail("unpack the update: unsupported entry `{}`", name);
    if (link) {
      auto target = relative_entry_path(link);
      auto earlier = target ? written.find(*target) : written.end();
      if (earlier == written.end() || earlier->second != AE_IFREG || through_link(*target, written))
        return fail("unpack the update: unsafe path `{}`", link);
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    }
    archive_entry_set_pathname(entry, (staging / *path).c_str());
    written.insert_or_assign(*path, type);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return failed(writer.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return failed(writer.get());
    }
    if (r != ARCHIVE_EOF) return failed(reader.get());
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return failed(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return failed(writer.get());
  if (!top) return fail("the update archive must hold one application directory");
  return *top;
}

// Puts `bundle` in place of `install_dir` in one step, so that no moment
// exists without a complete application; the old one ends up at `bundle`.
// The new application is on disk before the swap names it (one syncfs
// covers its files and directories, however many), and the swap itself is
// on disk before this returns: a power cut never leaves an empty executable
// in place of the old one.
Status swap_in(const fs::path& bundle, const fs::path& install_dir) {
  auto failed = [&](std::string_view why) { return fail("replace {}: {}", install_dir.string(), why); };
  if (auto synced = kestrune::sync_file_system(bundle); !synced) return failed(synced.error());
  const fs::path parent = install_dir.parent_path().empty() ? fs::path(".") : install_dir.parent_path();
  if (::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return failed(kestrune::os_message(errno));
    // File systems without the exchange: two renames, the old one put back
    // when the second fails. The old one is parked under a fresh name: the
    // update's own directory beside it may have any name, "old" included.
    std::string parked = (bundle.parent_path() / ".previous-XXXXXX").string();
    if (!::mkdtemp(parked.data())) return failed(kestrune::os_message(errno));
    const fs::path old = parked;
    std::error_code ec;
    fs::rename(install_dir, old, ec);  // a directory may replace an empty one
    if (ec) return failed(ec.message());
    fs::rename(bundle, install_dir, ec);
    if (ec) {
      std::error_code ignored;
      fs::rename(old, install_dir, ignored);
      return failed(ec.message());
    }
  }
  kestrune::sync_directory_after_rename(parent, TARGET);
  return kestrune::ok();
}

}  // namespace

Result<Updater> make_updater(const App& app, std::chrono::milliseconds timeout) {
  TRY_ASSIGN(UpdaterConfig config, updater_config(app));
  if (config.endpoints.empty()) return fail("no update endpoint is configured");
  TRY(read_public_key(config.pubkey));
  TRY_ASSIGN(fs::path install_dir, app.resource_dir());
  const Identity& identity = app.context().config.identity;
  std::string version = to_string(app.package_info().version);
  return Updater{
      .endpoints = std::move(config.endpoints),
      .pubkey = std::move(config.pubkey),
      .current_version = version,
      .timeout = timeout,
      .install_dir = std::move(install_dir),
      .executable_name = identity.main_binary_name,
      .user_agent = fmt::format("{}/{} self-update", identity.product_name, version),
  };
}

Result<std::optional<Update>> check(const Updater& updater) {
  std::string last_error = "no update endpoint is configured";
  for (const std::string& endpoint : updater.endpoints) {
    auto update = check_endpoint(updater, endpoint);
    if (update) return update;
    last_error = std::move(update).error();
  }
  return fail(std::move(last_error));
}

Status download_and_install(const Update& update, const DownloadProgress& progress,
                            const DownloadFinished& finished) {
  if (!update.download_url.starts_with("https://"))
    kestrune::log::warn(TARGET, "downloading the update over an unencrypted connection: {}", update.download_url);
  TRY_ASSIGN(Reply reply, get(update.updater, update.download_url, "application/octet-stream",
                              update.updater.max_archive_bytes, "update archive exceeds maximum size", &progress));
  if (!reply.success)
    return fail("Download request failed with status: {}", http::status_text(reply.status));
  if (finished) finished();
  std::span<const std::uint8_t> bytes = reply.body.bytes();
  TRY(verify_signature(bytes, update.signature, update.updater.pubkey, update.version));
  TRY(install_archive(bytes, update.updater.install_dir, update.updater.executable_name));
  kestrune::log::info(TARGET, "installed version {} in {}", update.version, update.updater.install_dir.string());
  return kestrune::ok();
}

Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                        std::string_view pubkey_text, std::string_view version) {
  TRY_ASSIGN(PublicKey key, read_public_key(pubkey_text));
  TRY_ASSIGN(Signature signature, read_signature(signature_text));
  if (signature.key_id != key.key_id)
    return fail("the signature's key id {} does not match the public key's {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  if (signature.prehashed) {
    digest = crypto::blake2b512(data);
    message = digest;
  }
  if (!crypto::ed25519_verify(message, bytes_of(key.key), bytes_of(signature.signature)))
    return fail("the update's signature does not verify");
  const std::string comment = signature.signature + signature.trusted_comment;
  if (!crypto::ed25519_verify(bytes_of(comment), bytes_of(key.key), bytes_of(signature.global_signature)))
    return fail("the trusted comment's signature does not verify");
  std::string_view rest = signature.trusted_comment;
  while (true) {
    std::string_view field = rest.substr(0, rest.find('\t'));
    if (field.starts_with("version:")) {
      std::string_view signed_version = field.substr(std::string_view("version:").size());
      if (!same_version(signed_version, version))
        return fail(
            "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
            "response may have been tampered with to force installing a different release.",
            signed_version, version);
    }
    if (field.size() == rest.size()) break;
    rest.remove_prefix(field.size() + 1);
  }
  return kestrune::ok();
}

Status install_archive(std::span<const std::uint8_t> archive, const fs::path& install_dir,
                       std::string_view executable_name) {
  // Beside the install directory, so that the swap is a rename on one file system.
  fs::path staging = install_dir.parent_path() / fmt::format(".{}.update", install_dir.filename().string());
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (fs::create_directories(staging, ec); ec)
    return fail("unpack the update: create {}: {}", staging.string(), ec.message());
  auto result = [&]() -> Status {
    TRY_ASSIGN(std::string top, unpack(archive, staging));
    fs::path bundle = staging / top;
    // A link here would make the install directory a link to wherever it points.
    if (fs::symlink_status(bundle, ec).type() != fs::file_type::directory)
      return fail("the update archive must hold one application directory");
    if (!fs::is_regular_file(bundle / executable_name, ec))
      return fail("the update has no `{}` executable", executable_name);
    return swap_in(bundle, install_dir);
  }();
  // After a swap the old application is what is left here.
  fs::remove_all(staging, ec);
  if (ec) kestrune::log::warn(TARGET, "could not remove {}: {}", staging.string(), ec.message());
  return result;
}

}  // namespace shell
