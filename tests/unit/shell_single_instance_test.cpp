// The single-instance guard in one process: two guards on the same socket
// stand for two launches. (tests/e2e runs it with real processes.)
#include "shell/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "support/temp_home.h"

namespace shell {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::ScopedTempHome;
using Outcome = SingleInstanceGuard::Outcome;
// Tests of one place only.
const fs::path NO_OWN_PLACE;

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

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

// A bound socket file that nobody listens on.
bool make_socket_file(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = address_of(path);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// Connects without blocking until the listener's queue is full.
std::vector<kestrune::UniqueFd> fill_accept_queue(const fs::path& path) {
  std::vector<kestrune::UniqueFd> fds;
  sockaddr_un address = address_of(path);
  for (int i = 0; i < 64; ++i) {
    kestrune::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
    fds.push_back(std::move(fd));
  }
  return fds;
}

// A listener that never accepts, in a process of `uid` (this process's own
// user when it is none).
class IdleListener {
 public:
  IdleListener(const fs::path& path, std::optional<uid_t> uid, bool fill_queue) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = address_of(path);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 0) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (listening_ && fill_queue) queued_ = fill_accept_queue(path);
  }
  ~IdleListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  std::vector<kestrune::UniqueFd> queued_;
};

constexpr uid_t NOBODY = 65534;

// A launch that is stuck fails the test instead of hanging it.
std::unique_ptr<SingleInstanceGuard> acquire_unstuck(const fs::path& shared, const fs::path& own, const Handoff& mine,
                                                     SingleInstanceGuard::Callback callback) {
  auto launched = std::make_shared<std::promise<std::unique_ptr<SingleInstanceGuard>>>();
  auto guard = launched->get_future();
  std::thread([=] { launched->set_value(SingleInstanceGuard::acquire(shared, own, mine, callback)); }).detach();
  if (guard.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the launch was stuck at " << shared;
    return nullptr;  // the stuck thread is left behind
  }
  return guard.get();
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
  auto first =
      SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {.cwd = "/a", .args = {"first"}}, received.callback());
  ASSERT_EQ(first->outcome(), Outcome::Listening);
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const Handoff second{.cwd = "/work/dir", .args = {"/opt/Kestrune", "--flag"}};
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, second, nullptr)->outcome(), Outcome::HandedOver);
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {.cwd = "/", .args = {}}, nullptr)->outcome(),
            Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(2));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.handoffs[0], second);
  EXPECT_EQ(received.handoffs[1], (Handoff{.cwd = "/", .args = {}}));
  EXPECT_NE(received.thread, std::this_thread::get_id());
}

TEST(SingleInstanceGuard, AnOverlongHandOverIsIgnoredAndTheNextOneServed) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  Received received;
  auto first = SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, received.callback());
  ASSERT_EQ(first->outcome(), Outcome::Listening);
  // A well-formed message one byte longer than the 8 MiB the listener takes,
  // sent until the listener hangs up.
  std::string overlong = encode_handoff({.cwd = "/", .args = {std::string(8 * 1024 * 1024 - 2, 'a')}});
  ASSERT_EQ(overlong.size(), 8u * 1024 * 1024 + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = address_of(socket);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  (void)kestrune::write_all(fd, overlong, kestrune::WriteTo::Socket);
  ::close(fd);

  const Handoff next{.cwd = "/x", .args = {"k"}};
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, next, nullptr)->outcome(), Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.handoffs, std::vector<Handoff>{next});
}

TEST(SingleInstanceGuard, StaleOrMissingSocketIsTakenOver) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  // A socket file nobody listens on: what a crashed instance leaves.
  ASSERT_TRUE(make_socket_file(socket));
  ASSERT_TRUE(fs::exists(socket));
  Received received;
  auto guard = SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, received.callback());
  EXPECT_EQ(guard->outcome(), Outcome::Listening);
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {.cwd = "/x", .args = {"k"}}, nullptr)->outcome(),
            Outcome::HandedOver);
  EXPECT_TRUE(received.wait_for(1));

  // Ending the guard removes the file; the next launch listens again.
  guard.reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, nullptr)->outcome(), Outcome::Listening);
}

TEST(SingleInstanceGuard, CloseListenerLeavesTheFileForTheNextInstance) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  auto guard = SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, nullptr);
  ASSERT_EQ(guard->outcome(), Outcome::Listening);
  guard->close_listener();
  guard.reset();
  EXPECT_TRUE(fs::exists(socket));  // left as it is on a relaunch
  // The next instance finds nobody listening and takes the file over.
  auto next = SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, nullptr);
  EXPECT_EQ(next->outcome(), Outcome::Listening);
}

TEST(SingleInstanceGuard, UnusablePathRunsUnguarded) {
  ScopedTempDir dir;
  EXPECT_EQ(SingleInstanceGuard::acquire(dir.path() / "missing-dir" / "s.sock", NO_OWN_PLACE, {}, nullptr)->outcome(),
            Outcome::Unguarded);
  const fs::path too_long = dir.path() / std::string(200, 'x');
  EXPECT_EQ(SingleInstanceGuard::acquire(too_long, too_long / "own.sock", {}, nullptr)->outcome(), Outcome::Unguarded);
}

// Whatever another user made at the shared path is left alone, never
// connected to or followed, and the launch listens at its own place, where
// the next launch of the same user finds it.
TEST(SingleInstanceGuard, AnotherUsersPathLeavesTheLaunchGuarded) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files and listeners of another user needs root";
  struct Case {
    std::string_view what;
    std::function<void(const fs::path& shared, const fs::path& dir)> plant;
  };
  std::unique_ptr<IdleListener> listener;
  std::unique_ptr<SingleInstanceGuard> decoy;
  const Case cases[] = {
      {"a socket file", [](const fs::path& shared, const fs::path&) { ASSERT_TRUE(make_socket_file(shared)); }},
      {"a plain file", [](const fs::path& shared, const fs::path&) { kestrune::testing::write_file(shared, "x"); }},
      // The link leads to a listener of this user: following it would hand
      // over to wherever the other user points.
      {"a symbolic link",
       [&](const fs::path& shared, const fs::path& dir) {
         decoy = SingleInstanceGuard::acquire(dir / "decoy.sock", NO_OWN_PLACE, {}, nullptr);
         ASSERT_EQ(decoy->outcome(), Outcome::Listening);
         fs::create_symlink(dir / "decoy.sock", shared);
       }},
      {"a listener that never accepts",
       [&](const fs::path& shared, const fs::path&) {
         listener = std::make_unique<IdleListener>(shared, NOBODY, true);
         ASSERT_TRUE(listener->listening());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);  // as /tmp
    const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
    c.plant(shared, dir.path());
    if (HasFatalFailure()) return;
    ASSERT_EQ(::lchown(shared.c_str(), NOBODY, NOBODY), 0);
    struct stat planted {};
    ASSERT_EQ(::lstat(shared.c_str(), &planted), 0);

    Received received;
    auto first = acquire_unstuck(shared, own, {}, received.callback());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->outcome(), Outcome::Listening);
    EXPECT_EQ(first->socket(), own);
    auto second = acquire_unstuck(shared, own, {.cwd = "/b", .args = {"second"}}, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outcome(), Outcome::HandedOver);
    EXPECT_TRUE(received.wait_for(1));

    struct stat after {};
    ASSERT_EQ(::lstat(shared.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_uid, NOBODY);
    first.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    listener.reset();
    decoy.reset();
  }
}

// The path looks like this user's, but another user listens behind it: the
// listener's credentials decide.
TEST(SingleInstanceGuard, AnotherUsersListenerBehindAFileOfOursIsNotHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another user needs root";
  ScopedTempDir dir;
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
  IdleListener listener(shared, NOBODY, false);
  ASSERT_TRUE(listener.listening());
  ASSERT_EQ(::lchown(shared.c_str(), ::getuid(), ::getgid()), 0);
  auto guard = acquire_unstuck(shared, own, {}, nullptr);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->outcome(), Outcome::Listening);
  EXPECT_EQ(guard->socket(), own);
}

// This user's own instance that stopped accepting (its queue is full) does
// not hold the launch: it listens at its own place instead.
TEST(SingleInstanceGuard, ListenerThatNeverAcceptsDoesNotHoldTheLaunch) {
  ScopedTempDir dir;
  const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
  IdleListener listener(shared, std::nullopt, true);
  ASSERT_TRUE(listener.listening());
  Received received;
  auto first = acquire_unstuck(shared, own, {}, received.callback());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->outcome(), Outcome::Listening);
  EXPECT_EQ(first->socket(), own);
  auto second = acquire_unstuck(shared, own, {}, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->outcome(), Outcome::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

// An instance that had to use its own place is still found once the shared
// path is free again: the later launch hands over instead of listening there.
TEST(SingleInstanceGuard, InstanceAtItsOwnPlaceIsFoundWhenTheSharedPathFrees) {
  ScopedTempDir dir;
  const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
  kestrune::testing::write_file(shared, "not a socket");
  Received received;
  auto first = SingleInstanceGuard::acquire(shared, own, {}, received.callback());
  ASSERT_EQ(first->outcome(), Outcome::Listening);
  EXPECT_EQ(first->socket(), own);
  EXPECT_EQ(kestrune::testing::read_file(shared), "not a socket");

  fs::remove(shared);
  auto second = SingleInstanceGuard::acquire(shared, own, {.cwd = "/c", .args = {}}, nullptr);
  EXPECT_EQ(second->outcome(), Outcome::HandedOver);
  EXPECT_EQ(second->socket(), own);
  EXPECT_TRUE(received.wait_for(1));
  EXPECT_FALSE(fs::exists(shared));
}

class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const char* value) {
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_ = saved;
    if (value) ::setenv("XDG_RUNTIME_DIR", value, 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScopedRuntimeDir() {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SingleInstanceSocket, OwnPlaceIsTheRuntimeDirOnlyWhenItIsPrivate) {
  ScopedTempHome home;
  const fs::path runtime = home.path() / "run", open = home.path() / "open", link = home.path() / "link";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
  fs::create_directory_symlink(runtime, link);
  // The identifier's own data directory, whichever application asks.
  const fs::path data = home.path() / ".local" / "share" / "a.b" / "a_b_si.sock";
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {runtime.string(), runtime / "a_b_si.sock"},
      {std::nullopt, data},
      {"", data},
      {"run", data},  // not absolute
      {open.string(), data},
      {link.string(), data},
      {(home.path() / "missing").string(), data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedRuntimeDir set(c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(own_single_instance_socket("a.b").value(), c.expected);
  }
  EXPECT_FALSE(fs::exists(data.parent_path()));  // made only to listen there
}

}  // namespace
}  // namespace shell
