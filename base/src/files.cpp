#include "base/files.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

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

// Temporaries of `target` that a killed writer left: ".{name}.tmp-XXXXXX",
// and "{name}.XXXXXX" as earlier versions of this writer named them.
void remove_stale_temporaries(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::string current = "." + name + std::string(TEMP_INFIX);
  const std::string earlier = name + ".";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    for (const std::string& prefix : {current, earlier}) {
      if (entry.starts_with(prefix) && is_temp_suffix(std::string_view(entry).substr(prefix.size()))) {
        ::unlink(it->path().c_str());
      }
    }
  }
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(os_message(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_message(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_message(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // The size is a hint only: files of /proc report 0, and a file may grow.
  // Reading exactly that much first and the rest through a small buffer
  // keeps a large file from being held twice while the string grows.
  std::string text;
  const auto expected = static_cast<std::size_t>(info.st_size);
  int error = 0;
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
    text.append(more, static_cast<std::size_t>(n));
  }
  return text;
}

Status write_file_replacing(const fs::path& target, std::string_view text) {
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
  return sync_directory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

namespace {
Status sync_opened_directory(const fs::path& dir, int (*sync)(int)) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || sync(fd.get()) != 0) return fail(os_message(errno));
  return ok();
}
}  // namespace

Status sync_directory(const fs::path& dir) { return sync_opened_directory(dir, ::fsync); }

Status sync_file_system(const fs::path& dir) { return sync_opened_directory(dir, ::syncfs); }

}  // namespace kestrune
