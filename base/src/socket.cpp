/*
 * Connects a socket within a time limit, and opens a non-blocking IPv4 TCP connection to a
 * loopback port under that limit. connect_within loops on connect. EINTR retries at once,
 * EINPROGRESS waits for writability with poll and then reads the socket's pending error, EAGAIN
 * sleeps and retries until the deadline, and any other errno is returned as is. Results are 0 on
 * success or an errno value, never -1.
 */
#include "base/socket.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/fd.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// How often a full Unix-socket queue is tried again.
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(20);

// Gives the milliseconds from now to the deadline, clamped at zero once it has passed, so callers
// test count() == 0 for expiry; the cast truncates, so 0.9 ms left already reads as 0.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds::zero());
}

}  // namespace

int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::connect(fd, address, length) == 0) return 0;
    int error = errno;
    if (error == EINTR) continue;
    if (error == EINPROGRESS) {
      pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
      int ready = 0;
      do {
        auto left = left_until(deadline);
        // With no time left, poll is skipped and ready stays 0, which is reported as ETIMEDOUT.
        ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0) return errno;
      socklen_t size = sizeof error;
      // SO_ERROR holds the outcome of the asynchronous connect: 0 when it completed, otherwise its
      // errno.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
      return error;
    }
    if (error != EAGAIN) return error;
    auto left = left_until(deadline);
    if (left.count() == 0) return ETIMEDOUT;
    // Sleeps at most the time left: with 5 ms remaining it sleeps 5 ms, not 20, and if connect
    // fails again the next round returns ETIMEDOUT.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(CONNECT_RETRY, left));
  }
}

int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so connect reports EINPROGRESS instead of waiting, and
  // connect_within applies the timeout.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Both port and address go into network byte order; INADDR_LOOPBACK is 127.0.0.1.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
}

}  // namespace kestrune
