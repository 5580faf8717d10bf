// The bundle installer: a ZIP archive in memory becomes a bundle directory
// under "bundles", extracted into "staging" first so that a bundle directory
// only ever appears complete, by one rename.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/entry_path.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"

namespace kestrune::bundle_manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view ENTRY_SCRIPT = "server.js";
// The native helper that some packages spawn; archives made on other
// systems often lose its execute bits.
constexpr std::string_view SPAWN_HELPER = "spawn-helper";
constexpr std::uint32_t DEFAULT_FILE_MODE = 0644;
// Small enough to stay in the CPU cache between inflating and writing
// (larger buffers measured slower), large enough for few system calls.
constexpr std::size_t COPY_BUFFER_SIZE = 1 << 16;
// Inflating dominates an install, so large archives are spread over a few
// threads. More than four gained nothing on bundles of many small files (the
// file system serialises their creation); below BYTES_PER_WORKER of content
// per thread, a thread costs more than it saves.
constexpr std::size_t MAX_WORKERS = 4;
constexpr std::uint64_t BYTES_PER_WORKER = 4 << 20;
// Files from this size on start their write-back as soon as they are written.
constexpr std::uint64_t EARLY_WRITEBACK_SIZE = 1 << 20;

// Whether a status query on the path, following symbolic links, succeeds.
bool stat_succeeds(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The entry's Unix mode from its host system and external attributes, with
// setuid, setgid and sticky cleared; none when the archive carries no mode.
std::optional<std::uint32_t> unix_mode(std::uint8_t host, std::uint32_t attributes) {
  constexpr std::uint32_t MSDOS_READ_ONLY = 0x01, MSDOS_DIRECTORY = 0x10;
  if (attributes == 0) return std::nullopt;
  if (host == ZIP_OPSYS_DOS) {
    std::uint32_t mode = attributes & MSDOS_DIRECTORY ? 040775 : 0100664;
    if (attributes & MSDOS_READ_ONLY) mode &= 0140555;
    return mode;
  }
  std::uint32_t upper = attributes >> 16;
  if (host != ZIP_OPSYS_UNIX && upper == 0) return std::nullopt;
  return upper & 0170777;
}

// Paths of entries are kept as plain strings: a bundle has thousands of
// them, and a parsed path costs an allocation per component.

// Where an entry lands under `root` (a canonical path), or none when its name
// would leave it: a ".." component, or an absolute name outside the root.
// Empty and "." components are dropped, so equal targets are equal strings.
std::optional<std::string> entry_target(const std::string& root, std::string_view name) {
  auto path = kestrune::normal_entry_path(name);
  if (!path) return std::nullopt;
  std::string target = name.starts_with('/') ? std::string() : root;
  if (!path->empty()) {
    target += '/';
    target += *path;
  }
  if (target.empty()) target.push_back('/');
  // Within the root when equal to it or below it, component by component.
  bool inside = target == root || (target.starts_with(root) && (root.ends_with('/') || target[root.size()] == '/'));
  if (!inside) return std::nullopt;
  return target;
}

// The directory part of a target ("" when it has none) and its last component.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The entry's name: its stored bytes when they are valid UTF-8, else each
// byte decoded as code page 437, the bytes below 0x80 as ASCII. libzip's own
// guess differs at the edges: it shows ASCII control bytes as code page 437
// symbols and takes malformed UTF-8 as it is.
std::string entry_name(zip_t* archive, zip_uint64_t index, std::string_view stored) {
  if (valid_utf8(stored)) return std::string(stored);
  iconv_t cp437 = ::iconv_open("UTF-8", "IBM437");
  // (iconv_t)-1 is how iconv_open reports failure.
  if (cp437 != reinterpret_cast<iconv_t>(-1)) {    // NOLINT(performance-no-int-to-ptr)
    std::string decoded(stored.size() * 3, '\0');  // at most 3 bytes of UTF-8 a character
    char* in = const_cast<char*>(stored.data());
    char* out = decoded.data();
    std::size_t in_left = stored.size(), out_left = decoded.size();
    std::size_t converted = ::iconv(cp437, &in, &in_left, &out, &out_left);
    ::iconv_close(cp437);
    if (converted != static_cast<std::size_t>(-1)) {
      decoded.resize(decoded.size() - out_left);
      return decoded;
    }
  }
  // No converter on this system: libzip's decoding, right but for control bytes.
  const char* guessed = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  return guessed ? guessed : std::string(stored);
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// What the name pass decided for one entry, before anything is written.
struct PlannedEntry {
  std::string target;
  bool directory = false;
  std::uint64_t size = 0;                  // uncompressed, as the central directory says
  std::uint32_t mode = DEFAULT_FILE_MODE;  // a file's, from its attributes
};

// Writes entries under the root through its own handle on the archive:
// libzip handles are not shared between threads.
class EntryWriter {
 public:
  explicit EntryWriter(zip_t* archive, const std::string& root)
      : archive_(archive), root_(root), buffer_(COPY_BUFFER_SIZE) {}

  Status extract_entry(zip_uint64_t index, const PlannedEntry& entry) {
    // No password is ever given, so an encrypted entry stops here.
    ZipFile file(zip_fopen_index(archive_, index, 0));
    if (!file) return fail("zip entry: {}", zip_error_strerror(zip_get_error(archive_)));
    const std::string& target = entry.target;
    if (entry.directory) {
      if (auto made = make_directories(target); !made) return fail("mkdir: {}", made.error());
      return ok();
    }
    if (auto parent = parent_of(target); !parent.empty()) {
      if (auto made = make_directories(parent); !made) return fail("mkdir parent: {}", made.error());
    }
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail("create file: {}", os_message(errno));
    for (;;) {
      // The reader checks the CRC-32 when it reaches the end of the entry.
      zip_int64_t n = zip_fread(file.get(), buffer_.data(), buffer_.size());
      if (n < 0) return fail("extract file: {}", zip_file_strerror(file.get()));
      if (n == 0) break;
      std::string_view piece(buffer_.data(), static_cast<std::size_t>(n));
      if (auto written = write_all(out.get(), piece); !written) {
        return fail("extract file: {}", written.error());
      }
    }
    std::uint32_t mode = entry.mode;
    if (last_component(target) == SPAWN_HELPER) mode |= 0755;
    // Permission bits only: the file-type bits of the mode mean nothing here.
    if (::fchmod(out.get(), static_cast<mode_t>(mode & 07777)) != 0) {
      return fail("chmod {}: {}", target, os_message(errno));
    }
    // A large file's write-back starts now, while later entries inflate, so
    // the flush before the rename finds little left to do. Only a hint: the
    // flush is what makes it durable.
    if (entry.size >= EARLY_WRITEBACK_SIZE) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (out.close() != 0) return fail("extract file: {}", os_message(errno));
    return ok();
  }

 private:
  // Creates `dir` with its parents, remembering what exists so that the
  // thousands of files of one directory cost a single creation.
  Status make_directories(std::string_view dir) {
    if (known_dirs_.contains(dir)) return ok();
    std::error_code ec;
    fs::create_directories(fs::path(dir), ec);  // tolerates another writer creating it at the same moment
    if (ec) return fail(ec.message());
    for (std::string_view p = dir; p.size() > root_.size(); p = parent_of(p)) {
      if (!known_dirs_.emplace(p).second) break;
    }
    return ok();
  }

  zip_t* archive_;
  const std::string& root_;
  std::vector<char> buffer_;
  struct StringHash {
    using is_transparent = void;  // lets string_views look up strings without a copy
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, StringHash, std::equal_to<>> known_dirs_;
};

// Whether extracting in another order than the archive's could change the
// result: two entries with one target (the later one must win), or a file
// whose path another entry needs as a directory (which of the two fails
// must not depend on timing).
bool order_matters(const std::vector<PlannedEntry>& plan, const std::string& root) {
  std::unordered_set<std::string_view> targets, files, checked_parents;
  for (const auto& entry : plan) {
    if (!targets.insert(entry.target).second) return true;
    if (!entry.directory) files.insert(entry.target);
  }
  for (const auto& entry : plan) {
    for (std::string_view p = parent_of(entry.target); p.size() > root.size(); p = parent_of(p)) {
      if (!checked_parents.insert(p).second) break;
      if (files.contains(p)) return true;
    }
  }
  return false;
}

Result<ZipArchive> open_archive(std::span<const std::uint8_t> bytes);

// Makes everything written under `root` durable, files and directories, by
// one flush of the file system holding it. An fsync of each file and
// directory measured two to three times slower on bundles of many small
// files: each one waits for its own journal commit.
Status flush_file_system(const std::string& root) {
  if (auto synced = sync_file_system(root); !synced) return fail("sync bundle: {}", synced.error());
  return ok();
}

// Extracts the planned entries, in archive order on one thread, or spread
// over several threads when the archive is large and its order cannot
// matter. Either way the error returned is that of the lowest-numbered
// failing entry, and nothing is claimed past it once it has failed.
Status extract_planned(zip_t* archive, std::span<const std::uint8_t> bytes, const std::string& root,
                       const std::vector<PlannedEntry>& plan) {
  std::uint64_t total = 0;
  for (const auto& entry : plan) total += entry.size;
  std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  workers = std::min({workers, MAX_WORKERS, static_cast<std::size_t>(1 + total / BYTES_PER_WORKER), plan.size()});
  if (workers > 1 && order_matters(plan, root)) workers = 1;

  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> stop = plan.size();  // the lowest failing entry so far
  struct {
    Mutex mutex;
    std::string text GUARDED_BY(mutex);  // the error of entry `stop`
  } failure;
  auto work = [&](zip_t* handle) {
    EntryWriter writer(handle, root);
    for (std::size_t index = next++; index < stop; index = next++) {
      if (auto done = writer.extract_entry(index, plan[index]); !done) {
        MutexLock lock(failure.mutex);
        if (index < stop) {
          stop = index;
          failure.text = std::move(done).error();
        }
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back([&] {
        if (auto own = open_archive(bytes)) work(own->get());
      });
    } catch (const std::system_error&) {
      break;  // fewer threads: the work is shared by those that exist
    }
  }
  work(archive);
  helpers.clear();  // joins
  if (stop == plan.size()) return ok();
  MutexLock lock(failure.mutex);
  return fail(std::move(failure.text));
}

// One pass over the entries, by index: every name is decoded and checked
// before any entry is written, so a name leaving the root stops the pass
// with nothing after it written.
Status extract_zip_secure(zip_t* archive, std::span<const std::uint8_t> bytes, const std::string& root) {
  auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  std::vector<PlannedEntry> plan;
  plan.reserve(count);
  std::string stopped_by;  // the name check's error for entry plan.size(), when it failed
  // Links are written as plain files holding their target: an engine that
  // expected a link finds a file instead, so a publisher needs the names.
  std::vector<std::string> links;
  for (zip_uint64_t index = 0; index < count && stopped_by.empty(); ++index) {
    const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!stored) {
      stopped_by = fmt::format("zip entry: {}", zip_error_strerror(zip_get_error(archive)));
      break;
    }
    std::string decoded = entry_name(archive, index, stored);
    auto target = entry_target(root, decoded);
    if (!target) {
      stopped_by = fmt::format("zip slip rejected: {}", decoded);
      break;
    }
    std::string_view raw(stored);
    zip_stat_t stat;
    zip_stat_init(&stat);
    bool sized = zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE);
    bool directory = raw.ends_with('/') || raw.ends_with('\\');
    std::uint8_t host = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) attributes = 0;
    std::uint32_t mode = unix_mode(host, attributes).value_or(DEFAULT_FILE_MODE);
    if (!directory && S_ISLNK(mode)) links.push_back(std::move(decoded));
    plan.push_back({.target = std::move(*target), .directory = directory, .size = sized ? stat.size : 0, .mode = mode});
  }
  TRY(extract_planned(archive, bytes, root, plan));
  if (stopped_by.empty()) {
    for (const std::string& link : links)
      log::warn(LOG_TARGET, "bundle entry {} is a symbolic link: installed as a plain file holding its target", link);
    return ok();
  }
  // The entry that stopped the pass fails as it would have in order: it is
  // opened before its name is looked at.
  if (!ZipFile(zip_fopen_index(archive, plan.size(), 0))) {
    return fail("zip entry: {}", zip_error_strerror(zip_get_error(archive)));
  }
  return fail(std::move(stopped_by));
}

Result<ZipArchive> open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("zip open: {}", message);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

}  // namespace

Result<Bundle> install_zip(std::string_view version, std::span<const std::uint8_t> archive, Activate activate,
                           const OnProgress& on_progress) {
  TRY(validate_version(version));
  TRY_ASSIGN(fs::path bundles, bundles_root());
  std::string dir_name = fmt::format("v{}", version);
  fs::path destination = bundles / dir_name;

  // The active bundle is never replaced: its engine may be running from it.
  if (auto active = installed_bundle()) {
    if (active->version == version) return *active;
    if (directory_name(active->path) == dir_name) return fail("refusing to replace the running bundle");
  }

  if (on_progress) on_progress({Progress::Installing{}});

  TRY_ASSIGN(bundles, bundles_root());
  fs::path staging = bundles / "staging";
  std::error_code ec;
  if (stat_succeeds(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return fail("clear dest: {}", ec.message());
  }
  fs::create_directories(staging, ec);
  if (ec) return fail("create dest: {}", ec.message());

  TRY_ASSIGN(ZipArchive zip, open_archive(archive));
  fs::path root = fs::canonical(staging, ec);
  if (ec) root = staging;
  TRY(extract_zip_secure(zip.get(), archive, root.native()));

  if (!fs::is_regular_file(staging / ENTRY_SCRIPT, ec)) {
    fs::remove_all(staging, ec);
    return fail("bundle v{} has no {}", version, ENTRY_SCRIPT);
  }
  // Durable before any name leads to it: a power cut after the pointer's
  // write must not leave the bundle's files empty behind a valid pointer.
  TRY(flush_file_system(root.native()));
  if (stat_succeeds(destination)) {
    fs::remove_all(destination, ec);
    if (ec) return fail("clear old install: {}", ec.message());
  }
  fs::rename(staging, destination, ec);
  if (ec) return fail(ec.message());
  sync_directory_after_rename(bundles, LOG_TARGET);

  if (activate == Activate::Yes) {
    TRY(write_active(version, destination));
    if (auto pending = pending_bundle(); pending && pending->version == version) clear_pending();
    log::info(LOG_TARGET, "bundle installed and active: v{}", version);
  } else {
    TRY(write_pending(version, destination));
    log::info(LOG_TARGET, "bundle downloaded, waiting for refresh: v{}", version);
  }
  return Bundle{.version = std::string(version), .path = destination};
}

Result<std::optional<Bundle>> install_seed(const fs::path& resource_dir, Activate activate,
                                           const OnProgress& on_progress) {
  auto seed_dir = find_seed_dir(resource_dir);
  if (!seed_dir) return std::optional<Bundle>();
  auto version = seed_version(resource_dir);
  if (!version) return fail("shipped bundle has an invalid version");
  if (on_progress) on_progress({Progress::Preparing{.version = *version}});
  // A shipped bundle may be as large as a downloaded one.
  auto archive = read_whole_file(*seed_dir / "bundle.zip", MAX_BUNDLE_BYTES);
  if (!archive) return fail("read shipped bundle: {}", archive.error());
  TRY_ASSIGN(Bundle bundle, install_zip(*version, bytes_of(*archive), activate, on_progress));
  return std::optional<Bundle>(std::move(bundle));
}

}  // namespace kestrune::bundle_manager
