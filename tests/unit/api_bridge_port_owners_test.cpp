// Who holds the engine port, read from a stand-in /proc: the TCP tables,
// the processes' parents, owners and socket descriptors. Only the signals
// go to real processes (sleepers of this test).
#include "api_bridge/port_owners.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_bridge.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune::api_bridge::port_owners {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::read_file;
using testing::write_file;

// No socket is bound: the port only has to match the tables' rows.
constexpr std::uint16_t kPort = 5000;
constexpr uid_t kNobody = 65534;

// The port as a local address of the tables ("ADDR:PORT" in the kernel's hex).
std::string local(std::string_view address) { return fmt::format("{}:{:04X}", address, kPort); }
// With kPort 5000 these render like "0100007F:1388", the port as four uppercase hex digits.
const std::string kLoopback = local("0100007F");
const std::string kAnyV4 = local("00000000");
const std::string kAnyV6 = local("00000000000000000000000000000000");

class FakeProc {
 public:
  FakeProc() {
    // Both tables start with only the header row, so a case that adds no socket reads empty tables
    // rather than missing files.
    write_file(root() / "net" / "tcp", kHeader);
    write_file(root() / "net" / "tcp6", kHeader);
  }
  const fs::path& root() const { return dir_.path(); }
  // Points the code under test at this tree instead of /proc.
  Host host() const { return {.port = kPort, .proc_root = root()}; }

  // A socket in `state` (0A: LISTEN) at `address` in the table `table`.
  void socket(std::uint64_t inode, uid_t uid, std::string_view address, std::string_view state = "0A",
              std::string_view table = "tcp") {
    fs::path path = root() / "net" / table;
    // Each call rereads the table and appends one row, so rows accumulate in call order; the
    // remote address is zero, and uid and inode fill their usual columns.
    write_file(path, read_file(path) + fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 "
                                                   "{:5}        0 {} 1 0000000000000000 100 0 0 10 0\n",
                                                   address, state, uid, inode));
  }

  void process(pid_t pid, pid_t parent, uid_t uid, const std::vector<std::uint64_t>& sockets) {
    fs::path dir = root() / std::to_string(pid);
    // The name "node (x)" puts a space and a ')' inside the command field, so the state and the
    // parent that follow can only be found after the last ')'.
    write_file(dir / "stat", fmt::format("{} (node (x)) S {} {} 0 0\n", pid, parent, pid));
    write_file(dir / "status", fmt::format("Name:\tnode\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid));
    fs::create_directories(dir / "fd");
    // fd 0 is a link to something that is not a socket; socket links start at fd 3 in list order,
    // so {11, 12} become fd/3 and fd/4.
    fs::create_symlink("/dev/null", dir / "fd" / "0");
    int fd = 3;
    for (std::uint64_t inode : sockets) {
      fs::create_symlink(fmt::format("socket:[{}]", inode), dir / "fd" / std::to_string(fd++));
    }
  }

 private:
  static constexpr const char* kHeader =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  testing::ScopedTempDir dir_;
};

// B87F is 47231, so rows 0 to 4 are listeners on the port; row 5 is connected (state 01), row 6
// has inode 0, and rows 7 to 10 are malformed (a non-numeric uid, a bad port digit, no port at
// all, a missing inode), and all six are dropped.
TEST(PortOwnersTest, TcpTableRowsNameTheSocketsListeningOnThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:B87F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100\n"
      "   1: 0200A8C0:B87F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0 100\n"
      "   2: 00000000000000000000000000000000:B87F 00000000000000000000000000000000:0000 0A 0:0 00:0 0 0 0 103\n"
      "   3: 0000000000000000FFFF00000100007F:B87F 00000000000000000000000000000000:0000 0A 0:0 00:0 0 7 0 104\n"
      "   4: 00000000000000000000000001000000:B87F 00000000000000000000000000000000:0000 0A 0:0 00:0 0 0 0 105\n"
      "   5: 0100007F:B87F 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 106 1 0 100\n"
      "   6: 0100007F:B87F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100\n"
      "   7: 0100007F:B87F 00000000:0000 0A 0:0 00:0 0 x 0 108\n"
      "   8: 0100007F:B87X 00000000:0000 0A 0:0 00:0 0 0 0 109\n"
      "   9: 0100007F 00000000:0000 0A 0:0 00:0 0 0 0 110\n"
      "  10: 0100007F:B87F 00000000:0000 0A 0:0 00:0 0 0\n";
  // ::1 takes no IPv4 connection, nor does another interface's address.
  EXPECT_EQ(parse_tcp_table(table, 47231), (std::vector<ListeningSocket>{
                                               {.inode = 101, .uid = 1000, .reaches_loopback = true},
                                               {.inode = 102, .uid = 0, .reaches_loopback = false},
                                               {.inode = 103, .uid = 0, .reaches_loopback = true},
                                               {.inode = 104, .uid = 7, .reaches_loopback = true},
                                               {.inode = 105, .uid = 0, .reaches_loopback = false},
                                           }));
  // No row uses 47232, so nothing is returned.
  EXPECT_TRUE(parse_tcp_table(table, 47232).empty());
}

TEST(PortOwnersTest, ListenersAreTheProcessesHoldingASocketListeningOnThePort) {
  const pid_t self = ::getpid();
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    std::function<void(FakeProc&)> arrange;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {"none",
       [&](FakeProc& proc) {
         // Connected, not listening; listening on another port.
         proc.socket(11, me, kLoopback, "01");
         // 1389 is port 5001, one above kPort, so this listener is on another port.
         proc.socket(12, me, "0100007F:1389");
         proc.process(500, self, me, {11, 12});
       },
       {}},
      {"own",
       [&](FakeProc& proc) {
         proc.socket(21, me, kLoopback);
         // The test process is never listed, even though it holds a listening socket.
         proc.process(self, 1, me, {21});
       },
       {}},
      {"a descendant's, on the IPv6 wildcard",
       [&](FakeProc& proc) {
         proc.socket(31, me, kAnyV6, "0A", "tcp6");
         proc.process(600, self, me, {});
         // Inode 7 matches no table row and is ignored; 601 is found through its parent 600, a
         // child of this process.
         proc.process(601, 600, me, {7, 31});
       },
       {601}},
      {"another user's, held by two processes",
       [&](FakeProc& proc) {
         proc.socket(41, kNobody, kAnyV4);
         proc.process(7000, 1, kNobody, {41});
         // The processes are written 7000 first, but the expected list is ascending, so the order
         // of /proc entries does not matter.
         proc.process(700, 1, kNobody, {41});
       },
       {700, 7000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    c.arrange(proc);
    EXPECT_EQ(listeners(proc.host()), c.expected);
  }

  testing::ScopedTempDir empty;
  // With no tables at all the list is empty, the same as when nothing listens.
  EXPECT_TRUE(listeners({.port = kPort, .proc_root = empty.path()}).empty());
}

TEST(PortOwnersTest, TheEnginesListenerIsTheChildOrItsDescendantsAsThisUser) {
  const pid_t child = 800;
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    std::function<void(FakeProc&)> arrange;
    Listener expected;
  };
  const Case cases[] = {
      {"nobody", [](FakeProc&) {}, Listener::None},
      {"the child",
       [&](FakeProc& proc) {
         proc.socket(1, me, kLoopback);
         proc.process(child, 1, me, {1});
       },
       Listener::Child},
      {"a grandchild, v4 and v6",
       [&](FakeProc& proc) {
         proc.socket(1, me, kAnyV4);
         proc.socket(2, me, kAnyV6, "0A", "tcp6");
         proc.process(child, 1, me, {});
         proc.process(801, child, me, {1});
         proc.process(802, 801, me, {2});
       },
       Listener::Child},
      {"another process of this user",
       [&](FakeProc& proc) {
         proc.socket(1, me, kLoopback);
         proc.process(child, 1, me, {});
         // A process of the same user that is not a descendant of the child makes the answer
         // Other.
         proc.process(900, 1, me, {1});
       },
       Listener::Other},
      {"the child beside another user's socket",
       [&](FakeProc& proc) {
         proc.socket(1, me, kLoopback);
         proc.socket(2, kNobody, kAnyV4);
         // The child holds both sockets, but the socket owned by uid 65534 makes the answer Other
         // rather than Child.
         proc.process(child, 1, me, {1, 2});
       },
       Listener::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    c.arrange(proc);
    EXPECT_EQ(engine_listener(proc.host(), child), c.expected);
  }

  testing::ScopedTempDir empty;
  // Unreadable tables give Unknown here, where listeners gives an empty list.
  EXPECT_EQ(engine_listener({.port = kPort, .proc_root = empty.path()}, child), Listener::Unknown);
}

TEST(PortOwnersTest, FreeingThePortSignalsOnlyThisUsersListeners) {
  struct Case {
    const char* name;
    std::optional<int> open_error, send_error;
  };
  // A kernel without pidfds or a sandbox that refuses them gets the plain
  // kill after the same owner check.
  const Case cases[] = {{"pidfd", std::nullopt, std::nullopt},
                        {"pidfd_open refused", EPERM, std::nullopt},
                        {"pidfd_open missing", ENOSYS, std::nullopt},
                        {"pidfd_send_signal refused", std::nullopt, EPERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // Two real processes that the tables say listen on the port, one of
    // them another user's; the stand-in tables never change, so both passes
    // run.
    ChildProcess ours({.argv = {"sleep", "60"}});
    ChildProcess theirs({.argv = {"sleep", "60"}});
    FakeProc proc;
    proc.socket(51, ::getuid(), kLoopback);
    proc.socket(52, kNobody, kAnyV4);
    proc.process(ours.pid(), ::getpid(), ::getuid(), {51});
    proc.process(theirs.pid(), ::getpid(), kNobody, {52});
    Host host = proc.host();
    host.pidfd_open_error = c.open_error;
    host.pidfd_send_signal_error = c.send_error;

    // Nothing rewrites the tables between passes, so both pids are still listed after the first
    // signal and a forced second pass follows.
    free_port(host, 300ms);

    std::vector<pid_t> both{ours.pid(), theirs.pid()};
    std::ranges::sort(both);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records(LOG_TARGET)) warnings.push_back(r.message);
    EXPECT_EQ(
        warnings,
        (std::vector{fmt::format("port 5000 is held by pid [{}]; stopping it (force: false)", fmt::join(both, ", ")),
                     fmt::format("port 5000 is held by pid [{}]; stopping it (force: true)", fmt::join(both, ", "))}));
    auto status = ours.wait_for(1s);
    ASSERT_TRUE(status);
    // The test's own sleeper ends through SIGTERM from the first pass, since sleep does not ignore
    // it.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    // A zero-length wait that returns nothing shows the other user's sleeper is still running.
    EXPECT_FALSE(theirs.wait_for(0ms));
  }
}

}  // namespace
}  // namespace kestrune::api_bridge::port_owners
