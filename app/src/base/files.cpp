/*
 * Replaces a file's whole contents by writing them to a temporary file beside the target and
 * renaming it over the target, so readers see either the old or the new contents and never a
 * partial file.
 */
#include "base/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

std::string os_message(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

Status write_file_replacing(const std::filesystem::path& target, std::string_view text) {
  // mkostemp fills the six X's in place with a unique suffix; the temporary file sits in the
  // target's directory, so the rename stays within one filesystem.
  std::string temp = target.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_message(error));
  };
  // mkostemp creates the file with mode 0600; this widens it to 0644.
  if (::fchmod(fd, 0644) != 0) return abandon(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target name never points at contents not yet on disk.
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
  return ok();
}

}  // namespace kestrune
