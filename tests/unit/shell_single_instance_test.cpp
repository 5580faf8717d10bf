// The single-instance guard in one process: two guards on the same socket
// stand for two launches. (tests/e2e runs it with real processes.)
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/temp_home.h"

namespace shell {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::ScopedTempDir;
using Outcome = SingleInstanceGuard::Outcome;

TEST(SingleInstanceSocket, NamedAfterTheIdentifier) {
  EXPECT_EQ(single_instance_socket("com.orbelline.maelvarn"), "/tmp/com_orbelline_maelvarn_si.sock");
  EXPECT_EQ(single_instance_socket("a-b.c"), "/tmp/a_b_c_si.sock");
}

TEST(Handoff, EncodesAndDecodes) {
  struct Case {
    Handoff handoff;
    std::string_view bytes;
  };
  const Case cases[] = {
      {{.cwd = "/home/u", .args = {"/opt/k/Kestrune", "--x", "y z"}},
       std::string_view("/home/u\0\0/opt/k/Kestrune\0--x\0y z", 32)},
      {{.cwd = "/", .args = {"k"}}, std::string_view("/\0\0k", 4)},
      {{.cwd = "/", .args = {}}, std::string_view("/\0\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_handoff(c.handoff), c.bytes);
    EXPECT_EQ(decode_handoff(c.bytes).value(), c.handoff);
  }
  EXPECT_EQ(decode_handoff(std::string_view("/home\0x", 7)).error(), "malformed hand-over message");
}

// Collects hand-overs from the listener thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handoff> handoffs;
  std::thread::id thread;

  SingleInstanceGuard::Callback callback() {
    return [this](const Handoff& handoff) {
      std::lock_guard lock(mutex);
      handoffs.push_back(handoff);
      thread = std::this_thread::get_id();
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return handoffs.size() >= count; });
  }
};

TEST(SingleInstanceGuard, SecondLaunchHandsOverToTheFirst) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  Received received;
  auto first = SingleInstanceGuard::acquire(socket, {.cwd = "/a", .args = {"first"}}, received.callback());
  ASSERT_EQ(first->outcome(), Outcome::Listening);
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const Handoff second{.cwd = "/work/dir", .args = {"/opt/Kestrune", "--flag"}};
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, second, nullptr)->outcome(), Outcome::HandedOver);
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, {.cwd = "/", .args = {}}, nullptr)->outcome(), Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(2));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.handoffs[0], second);
  EXPECT_EQ(received.handoffs[1], (Handoff{.cwd = "/", .args = {}}));
  EXPECT_NE(received.thread, std::this_thread::get_id());
}

TEST(SingleInstanceGuard, StaleOrMissingSocketIsTakenOver) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  // A socket file nobody listens on: what a crashed instance leaves.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket));
  Received received;
  auto guard = SingleInstanceGuard::acquire(socket, {}, received.callback());
  EXPECT_EQ(guard->outcome(), Outcome::Listening);
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, {.cwd = "/x", .args = {"k"}}, nullptr)->outcome(),
            Outcome::HandedOver);
  EXPECT_TRUE(received.wait_for(1));

  // Ending the guard removes the file; the next launch listens again.
  guard.reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, {}, nullptr)->outcome(), Outcome::Listening);
}

TEST(SingleInstanceGuard, CloseListenerLeavesTheFileForTheNextInstance) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  auto guard = SingleInstanceGuard::acquire(socket, {}, nullptr);
  ASSERT_EQ(guard->outcome(), Outcome::Listening);
  guard->close_listener();
  guard.reset();
  EXPECT_TRUE(fs::exists(socket));  // left as it is on a relaunch
  // The next instance finds nobody listening and takes the file over.
  auto next = SingleInstanceGuard::acquire(socket, {}, nullptr);
  EXPECT_EQ(next->outcome(), Outcome::Listening);
}

TEST(SingleInstanceGuard, UnusablePathRunsUnguarded) {
  ScopedTempDir dir;
  EXPECT_EQ(SingleInstanceGuard::acquire(dir.path() / "missing-dir" / "s.sock", {}, nullptr)->outcome(),
            Outcome::Unguarded);
  EXPECT_EQ(SingleInstanceGuard::acquire(dir.path() / std::string(200, 'x'), {}, nullptr)->outcome(),
            Outcome::Unguarded);
}

}  // namespace
}  // namespace shell
