// libarchive unpacks; the swap is one rename where the file system can
// exchange two names.
#include "shell/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/entry_path.h"
#include "base/files.h"
#include "base/log.h"

namespace shell {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "shell::self_update";

// An entry's path relative to the staging directory ("" for the archive's
// root); none for absolute paths and paths with "..".
std::optional<std::string> relative_entry_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return kestrune::normal_entry_path(path);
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
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) return failed(reader.get());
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
    // when the second fails. The old one is parked under a fresh name
    // beside the install directory, outside the staging directory that
    // every attempt clears: should the way back fail too, the parked
    // application is the only copy of the launcher left.
    std::string parked = (parent / fmt::format(".{}.previous-XXXXXX", install_dir.filename().string())).string();
    if (!::mkdtemp(parked.data())) return failed(kestrune::os_message(errno));
    const fs::path old = parked;
    std::error_code ec;
    fs::rename(install_dir, old, ec);  // a directory may replace an empty one
    if (ec) {
      std::error_code ignored;
      fs::remove(old, ignored);
      return failed(ec.message());
    }
    fs::rename(bundle, install_dir, ec);
    if (ec) {
      std::error_code back;
      fs::rename(old, install_dir, back);
      if (back)
        kestrune::log::error(TARGET, "could not put the old application back in {}: it is kept at {}: {}",
                             install_dir.string(), old.string(), back.message());
      return failed(ec.message());
    }
    kestrune::sync_directory_after_rename(parent, TARGET);
    fs::remove_all(old, ec);
    if (ec) kestrune::log::warn(TARGET, "could not remove {}: {}", old.string(), ec.message());
    return kestrune::ok();
  }
  kestrune::sync_directory_after_rename(parent, TARGET);
  return kestrune::ok();
}

}  // namespace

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
  // After an exchange the old application is what is left here; one moved
  // aside by two renames is parked outside, never in here.
  fs::remove_all(staging, ec);
  if (ec) kestrune::log::warn(TARGET, "could not remove {}: {}", staging.string(), ec.message());
  return result;
}

}  // namespace shell
