/*
 * Closes owned descriptors and writes whole buffers to a file or a socket, retrying after
 * interruptions and short writes.
 */
#include "base/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ownership is given up before the close, so the object never closes the number again; close's own
// result is returned.
int UniqueFd::close() { return ::close(release()); }

Status write_all(int fd, std::string_view data, WriteTo kind) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE rather than SIGPIPE.
    ssize_t n = kind == WriteTo::Socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                        : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_message(errno));
    // Nothing written with room to write would repeat for ever.
    if (n == 0) return fail(os_message(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace kestrune
