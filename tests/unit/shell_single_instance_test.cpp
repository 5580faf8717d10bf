// The single-instance guard in one process: two guards on the same socket
// stand for two launches. (tests/e2e runs it with real processes.)
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace shell {

// Readable failures: the working directory and the arguments.
void PrintTo(const Handoff& handoff, std::ostream* out) {
  *out << "{cwd: " << ::testing::PrintToString(handoff.cwd) << ", args: " << ::testing::PrintToString(handoff.args)
       << "}";
}

namespace {
namespace fs = std::filesystem;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::ScopedTempHome;
using Outcome = SingleInstanceGuard::Outcome;
using namespace std::chrono_literals;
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
  // Cut to fit, still ending in the zero the initialiser left.
  path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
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
// user when it is none), run by the driver program.
class IdleListener {
 public:
  IdleListener(const fs::path& out_dir, const fs::path& path, std::optional<uid_t> uid, bool fill_queue)
      : output_(out_dir / ("idle-" + std::to_string(++count_) + ".out")) {
    std::vector<std::string> argv = {SINGLE_INSTANCE_DRIVER, "idle", path.string()};
    if (uid) argv.push_back(std::to_string(*uid));
    child_ = std::make_unique<kestrune::testing::ChildProcess>(
        kestrune::testing::SpawnOptions{.argv = argv, .output = output_});
    listening_ = kestrune::testing::wait_until(
        [&] { return fs::exists(output_) && kestrune::testing::read_file(output_) == "ready\n"; },
        std::chrono::seconds(10));
    if (listening_ && fill_queue) queued_ = fill_accept_queue(path);
  }
  bool listening() const { return listening_; }

 private:
  static inline int count_ = 0;
  fs::path output_;
  std::unique_ptr<kestrune::testing::ChildProcess> child_;
  bool listening_ = false;
  std::vector<kestrune::UniqueFd> queued_;
};

constexpr uid_t NOBODY = 65534;

// A launch that is stuck fails the test instead of hanging it.
std::unique_ptr<SingleInstanceGuard> acquire_unstuck(const fs::path& shared, const fs::path& own, const Handoff& mine,
                                                     const SingleInstanceGuard::Callback& callback,
                                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto launched = std::make_shared<std::promise<std::unique_ptr<SingleInstanceGuard>>>();
  auto guard = launched->get_future();
  std::thread([=] { launched->set_value(SingleInstanceGuard::acquire(shared, own, mine, callback)); }).detach();
  if (guard.wait_for(limit) != std::future_status::ready) {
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

// A launch that stalls part way (its arguments cut after "k") is dropped once
// the receive time-out passes, though what came looks like a whole message;
// the rest, sent after that, does not count either.
TEST(SingleInstanceGuard, AHandOverCutShortByTheTimeOutIsDropped) {
  ScopedTempDir dir;
  const fs::path socket = dir.path() / "t_si.sock";
  kestrune::testing::LogCapture logs;  // outlives the listener thread that logs
  Received received;
  auto first = SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, {}, received.callback());
  ASSERT_EQ(first->outcome(), Outcome::Listening);
  kestrune::UniqueFd stalled(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address = address_of(socket);
  ASSERT_EQ(::connect(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(kestrune::write_all(stalled.get(), std::string_view("/cut\0\0k", 7), kestrune::WriteTo::Socket));
  // The listener's 2 s pass however loaded the machine is.
  const kestrune::testing::LogRecord dropped{kestrune::log::Level::Warn, "shell::single_instance",
                                             "ignored a hand-over: it ended before the launch finished sending"};
  ASSERT_TRUE(kestrune::testing::wait_until([&] { return std::ranges::count(logs.records(), dropped) > 0; }, 60s));
  (void)kestrune::write_all(stalled.get(), std::string_view("eep\0--flag", 10), kestrune::WriteTo::Socket);
  stalled.reset();

  const Handoff next{.cwd = "/x", .args = {"k"}};
  EXPECT_EQ(SingleInstanceGuard::acquire(socket, NO_OWN_PLACE, next, nullptr)->outcome(), Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  std::this_thread::sleep_for(200ms);  // nothing else arrives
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
       [&](const fs::path& shared, const fs::path& dir) {
         listener = std::make_unique<IdleListener>(dir, shared, NOBODY, true);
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
  IdleListener listener(dir.path(), shared, NOBODY, false);
  ASSERT_TRUE(listener.listening());
  ASSERT_EQ(::lchown(shared.c_str(), ::getuid(), ::getgid()), 0);
  auto guard = acquire_unstuck(shared, own, {}, nullptr);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->outcome(), Outcome::Listening);
  EXPECT_EQ(guard->socket(), own);
}

// This user's own instance whose queue stays full is busy, not gone: the
// launch waits for it, and never listens at its own place beside it (that
// would be a second instance). Once the instance is gone, the file is stale
// and the launch takes it over.
TEST(SingleInstanceGuard, ABusyInstanceOfOursIsWaitedForAndNeverDoubled) {
  struct Case {
    std::string_view what;
    std::optional<std::chrono::seconds> ends_after;
    Outcome outcome;
  };
  const Case cases[] = {
      {"it never accepts", std::nullopt, Outcome::Busy},
      {"it ends after 2 s", std::chrono::seconds(2), Outcome::Listening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
    auto listener = std::make_unique<IdleListener>(dir.path(), shared, std::nullopt, true);
    ASSERT_TRUE(listener->listening());
    auto launch = std::async(std::launch::async, [&] { return acquire_unstuck(shared, own, {}, nullptr, 30s); });
    if (c.ends_after) {
      std::this_thread::sleep_for(*c.ends_after);
      listener.reset();
    }
    auto guard = launch.get();
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->outcome(), c.outcome);
    EXPECT_EQ(guard->socket(), shared);
    EXPECT_FALSE(fs::exists(own));
  }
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
  fs::permissions(open,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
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
  EXPECT_FALSE(fs::exists(data.parent_path()));  // made only by the guard
}

// Launches as real processes (exec'd, as the program runs them) against a
// first instance in a process of its own. A burst of twelve launches, more
// than the listener's queue holds, all hand over and end with 0, whether the
// instance's main thread is busy (the callback queues the hand-over for it
// and returns) or its callback holds the listener a while (the launches find
// the queue full and wait for it); the instance stays the only one.
TEST(SingleInstanceProcesses, ABurstOfLaunchesAllHandOverToABusyInstance) {
  struct Case {
    std::string_view what;
    int busy_ms, slow_ms;
    std::chrono::milliseconds apart;
  };
  const Case cases[] = {
      {"main thread busy for 20 s, launches 0.5 s apart", 20000, 0, 500ms},
      {"each hand-over holds the listener for 0.5 s", 0, 500, 0ms},
  };
  constexpr int LAUNCHES = 12;  // the listener's queue holds 8
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
    const fs::path instance_out = dir.path() / "instance.out";
    kestrune::testing::ChildProcess instance({
        .argv = {SINGLE_INSTANCE_DRIVER, "instance", shared.string(), own.string(), std::to_string(c.busy_ms),
                 std::to_string(c.slow_ms)},
        .output = instance_out,
        .stdin_pipe = true,
    });
    ASSERT_TRUE(kestrune::testing::wait_until(
        [&] { return fs::exists(instance_out) && kestrune::testing::read_file(instance_out).starts_with("listening"); },
        10s));
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.busy_ms);

    std::vector<std::unique_ptr<kestrune::testing::ChildProcess>> launches;
    for (int i = 0; i < LAUNCHES; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.apart);
      launches.push_back(std::make_unique<kestrune::testing::ChildProcess>(kestrune::testing::SpawnOptions{
          .argv = {SINGLE_INSTANCE_DRIVER, "launch", shared.string(), own.string(), "/launch/" + std::to_string(i)},
          .output = dir.path() / ("launch-" + std::to_string(i) + ".out"),
      }));
    }
    for (int i = 0; i < LAUNCHES; ++i) {
      SCOPED_TRACE(i);
      std::optional<int> status = launches[i]->wait_for(30s);
      ASSERT_TRUE(status.has_value()) << "the launch did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << kestrune::testing::read_file(dir.path() / ("launch-" + std::to_string(i) + ".out"));
    }
    // Handed over while the main thread was still busy: nobody waited for it.
    if (c.busy_ms > 0) {
      EXPECT_LT(std::chrono::steady_clock::now(), busy_until);
    }

    // The main thread takes every hand-over once it is free.
    auto all_taken = [&] {
      std::string lines = kestrune::testing::read_file(instance_out);
      for (int i = 0; i < LAUNCHES; ++i)
        if (lines.find("handover /launch/" + std::to_string(i) + "\n") == std::string::npos) return false;
      return true;
    };
    EXPECT_TRUE(kestrune::testing::wait_until(all_taken, 40s)) << kestrune::testing::read_file(instance_out);
    EXPECT_TRUE(kestrune::testing::process_exists(instance.pid()));
    EXPECT_FALSE(fs::exists(own));  // nobody listens beside it
    instance.close_stdin();
    EXPECT_TRUE(instance.wait_for(10s).has_value());
  }
}

// Launches released together, as a double click or an autostart racing a
// click starts them: whatever the timing, exactly one becomes the instance,
// at the shared path, and every other one hands over to it and ends with 0.
// A race that shows once in ten tries is caught by the rounds.
TEST(SingleInstanceProcesses, LaunchesAtTheSameMomentMakeOneInstance) {
  struct Case {
    std::string_view what;
    int launches;
    bool stale;  // a socket file nobody listens on, as a relaunch leaves
  };
  const Case cases[] = {
      {"two, no socket file", 2, false},
      {"two, a stale socket file", 2, true},
      {"eight, a stale socket file", 8, true},
  };
  constexpr int ROUNDS = 30;
  for (const Case& c : cases) {
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(::testing::Message() << c.what << ", round " << round);
      ScopedTempDir dir;
      const fs::path shared = dir.path() / "t_si.sock", own = dir.path() / "own" / "t_si.sock";
      const fs::path start = dir.path() / "start";
      ASSERT_EQ(::mkfifo(start.c_str(), 0600), 0);
      if (c.stale) {
        ASSERT_TRUE(make_socket_file(shared));
      }
      auto output = [&](int i) { return dir.path() / ("race-" + std::to_string(i) + ".out"); };
      std::vector<std::unique_ptr<kestrune::testing::ChildProcess>> launches;
      for (int i = 0; i < c.launches; ++i) {
        launches.push_back(std::make_unique<kestrune::testing::ChildProcess>(kestrune::testing::SpawnOptions{
            .argv = {SINGLE_INSTANCE_DRIVER, "race", start.string(), shared.string(), own.string(),
                     "/race/" + std::to_string(i)},
            .output = output(i),
            .stdin_pipe = true,
        }));
      }
      auto lines = [&](int i) { return fs::exists(output(i)) ? kestrune::testing::read_file(output(i)) : ""; };
      auto all = [&](const std::function<bool(const std::string&)>& holds) {
        for (int i = 0; i < c.launches; ++i)
          if (!holds(lines(i))) return false;
        return true;
      };
      ASSERT_TRUE(
          kestrune::testing::wait_until([&] { return all([](auto& l) { return l.starts_with("ready\n"); }); }, 10s));
      // Every launch waits on the FIFO: a writer that comes and goes releases
      // them all at once.
      ::close(::open(start.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(kestrune::testing::wait_until([&] { return all([](auto& l) { return l.size() > 6; }); }, 30s));

      std::vector<int> instances;
      for (int i = 0; i < c.launches; ++i)
        if (lines(i).find("listening") != std::string::npos) instances.push_back(i);
      ASSERT_EQ(instances.size(), 1u) << ::testing::PrintToString(instances);
      const int instance = instances.front();
      EXPECT_NE(lines(instance).find("listening " + shared.string() + "\n"), std::string::npos) << lines(instance);
      for (int i = 0; i < c.launches; ++i) {
        if (i == instance) continue;
        std::optional<int> status = launches[i]->wait_for(10s);
        ASSERT_TRUE(status.has_value()) << "launch " << i << " did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << lines(i);
        EXPECT_TRUE(kestrune::testing::wait_until(
            [&] { return lines(instance).find("handover /race/" + std::to_string(i) + "\n") != std::string::npos; },
            10s))
            << lines(instance);
      }
      launches[instance]->close_stdin();
      EXPECT_TRUE(launches[instance]->wait_for(10s).has_value());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace shell
