// Connecting within a time limit: what each kind of listener gives.
#include "base/socket.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP socket bound to a port of its own, listening when asked.
class BoundPort {
 public:
  explicit BoundPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_.get(), 8) != 0))
      throw std::runtime_error("cannot bind a loopback port");
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(SocketTest, LoopbackConnectTellsAcceptedRefusedAndUnanswered) {
  BoundPort accepting(true);
  BoundPort closed(false);  // bound, so no one else takes the port, but not listening
  testing::UnansweredPort unanswered;
  struct Case {
    const char* name;
    std::uint16_t port;
    int error;
  };
  const Case cases[] = {
      {"accepting", accepting.port(), 0},
      {"nobody listening", closed.port(), ECONNREFUSED},
      {"full accept queue", unanswered.port(), ETIMEDOUT},
  };
  for (const Case& c : cases) {
    auto started = Clock::now();
    EXPECT_EQ(connect_loopback(c.port, 300ms), c.error) << c.name;
    // Bounded by the limit, with room for a loaded machine.
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
  }
}

// A Unix socket whose queue is full refuses with EAGAIN at once; the
// connect is tried again until the limit.
TEST(SocketTest, FullUnixSocketQueueTimesOut) {
  testing::ScopedTempDir dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir.path() / "s").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);

  std::vector<UniqueFd> clients;
  int error = 0;
  while (error == 0 && clients.size() < 64) {
    clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    error = connect_within(clients.back().get(), target, sizeof address, 100ms);
  }
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GE(clients.size(), 2u);  // the queue took at least one before it was full
}

}  // namespace
}  // namespace kestrune
