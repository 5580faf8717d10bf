#include "base/files.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/log.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_INFIX = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_LENGTH = 6;  // the XXXXXX of mkostemp

bool is_temp_suffix(std::string_view suffix) {
  if (suffix.size() != TEMP_SUFFIX_LENGTH) return false;
  for (char c : suffix) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Temporaries of `target` that a killed writer left: ".{name}.tmp-XXXXXX"
// only. A name like "{name}.backup" beside it is the user's.
void remove_stale_temporaries(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + std::string(TEMP_INFIX);
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(prefix) && is_temp_suffix(std::string_view(entry).substr(prefix.size()))) {
      ::unlink(it->path().c_str());
    }
  }
}

// "1 MiB", "256 MiB", "1 GiB"; bytes when no larger unit divides it.
std::string size_text(std::size_t bytes) {
  constexpr std::pair<std::size_t, std::string_view> units[] = {
      {std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {std::size_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : units) {
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  }
  return fmt::format("{} bytes", bytes);
}

// The sync of a directory that the file system cannot do: there is nothing
// it could flush.
bool directory_sync_unsupported(int error) { return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP; }

// A regular file opened for reading, with its status in `info`.
Result<UniqueFd> open_regular_file(const fs::path& path, struct stat& info) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(os_message(errno));
  if (::fstat(fd.get(), &info) != 0) return fail(os_message(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_message(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return fd;
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
  struct stat info {};
  auto opened = open_regular_file(path, info);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(*opened);
  auto too_large = [&] { return fail("larger than {}", size_text(max_bytes)); };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
  // The size is a hint only: files of /proc report 0, and a file may grow.
  // Reading exactly that much first and the rest through a small buffer
  // keeps a large file from being held twice while the string grows.
  std::string text;
  const auto expected = static_cast<std::size_t>(info.st_size);
  int error = 0;
  try {
    text.resize_and_overwrite(expected, [&](char* data, std::size_t size) {
      std::size_t filled = 0;
      while (filled < size) {
        ssize_t n = ::read(fd.get(), data + filled, size - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      return filled;
    });
    if (error != 0) return fail(os_message(error));
    char more[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), more, sizeof more);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_message(errno));
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > max_bytes - text.size()) return too_large();
      text.append(more, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return fail(os_message(ENOMEM));
  }
  return text;
}

Result<FileTail> read_file_tail(const fs::path& path, std::size_t max_bytes) {
  struct stat info {};
  auto opened = open_regular_file(path, info);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(*opened);
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  const std::uintmax_t start = size > max_bytes ? size - max_bytes : 0;
  FileTail tail{.text = {}, .from_start = start == 0};
  int error = 0;
  try {
    tail.text.resize_and_overwrite(static_cast<std::size_t>(size - start), [&](char* data, std::size_t length) {
      std::size_t filled = 0;
      while (filled < length) {
        ssize_t n = ::pread(fd.get(), data + filled, length - filled, static_cast<off_t>(start + filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        // A file cut short meanwhile ends the text where it now ends.
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      return filled;
    });
  } catch (const std::bad_alloc&) {
    return fail(os_message(ENOMEM));
  }
  if (error != 0) return fail(os_message(error));
  return tail;
}

Status write_file_replacing(const fs::path& target, std::string_view text, std::string_view log_target) {
  remove_stale_temporaries(target);
  std::string temp = (target.parent_path() / ("." + target.filename().string() + std::string(TEMP_INFIX))).string() +
                     std::string(TEMP_SUFFIX_LENGTH, 'X');
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(os_message(errno));
  auto abandon = [&](std::string message) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (::fchmod(fd.get(), 0644) != 0) return abandon(os_message(errno));
  if (auto written = write_all(fd.get(), text); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(os_message(errno));
  if (fd.close() != 0) return abandon(os_message(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(os_message(errno));
  sync_directory_after_rename(target.parent_path().empty() ? fs::path(".") : target.parent_path(), log_target);
  return ok();
}

Status sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_message(errno));
  if (::fsync(fd.get()) != 0 && !directory_sync_unsupported(errno)) return fail(os_message(errno));
  return ok();
}

void sync_directory_after_rename(const fs::path& dir, std::string_view log_target) {
  if (auto synced = sync_directory(dir); !synced) {
    log::warn(log_target, "could not flush {} to disk: {}", dir.string(), synced.error());
  }
}

Status sync_file_system(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail(os_message(errno));
  return ok();
}

}  // namespace kestrune
