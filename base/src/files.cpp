#include "base/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::string os_message(int error) { return std::error_code(error, std::generic_category()).message(); }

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_message(errno));
  auto failed = [fd](int error) {
    ::close(fd);
    return fail(os_message(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The size is a hint only: files of /proc report 0, and a file may grow.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() + 65536);
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

Status write_file_replacing(const fs::path& target, std::string_view text) {
  remove_stale_temporaries(target);
  std::string temp = (target.parent_path() / ("." + target.filename().string() + std::string(TEMP_INFIX))).string() +
                     std::string(TEMP_SUFFIX_LENGTH, 'X');
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_message(error));
  };
  if (::fchmod(fd, 0644) != 0) return abandon(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(os_message(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(os_message(error));
  }
  return sync_directory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

namespace {
Status sync_opened_directory(const fs::path& dir, int (*sync)(int)) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  int synced = sync(fd);
  int error = errno;
  ::close(fd);
  if (synced != 0) return fail(os_message(error));
  return ok();
}
}  // namespace

Status sync_directory(const fs::path& dir) { return sync_opened_directory(dir, ::fsync); }

Status sync_file_system(const fs::path& dir) { return sync_opened_directory(dir, ::syncfs); }

}  // namespace kestrune
