// The engine supervisor against real processes: the sample engine and small
// Node.js engines written for one case, foreign listeners on the engine
// port, the kernel's own /proc (or a stand-in without its TCP tables), all
// on loopback and on a port the kernel assigned to the test.
#include "api_bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "bundle_manager/types.h"
#include "support/bundles.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune::api_bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bundle_manager::Bundle;
using testing::ChildProcess;
using testing::LogCapture;
using testing::make_bundle;
using testing::read_file;
using testing::write_file;
using Level = log::Level;

// Where a failed start sends the user for a fresh copy.
constexpr std::string_view DOWNLOAD_PAGE = "https://example.test/download";

// The engine port of the running test: one the kernel assigned, so no
// test meets another's engine or a user's own.
std::uint16_t engine_port = 0;

// Sets (or unsets) one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

sockaddr_in engine_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(engine_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket listening on the engine port, which never accepts (nothing
// answers on it). SO_REUSEADDR so the engines' closed connections in
// TIME_WAIT do not keep the port from this test. -1 on failure.
int listen_on_engine_port(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = engine_address();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections to the engine port that fill the accept queue of a listener
// with backlog 0, which then drops every further handshake.
class FullQueue {
 public:
  FullQueue() {
    for (int i = 0; i < 3; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in address = engine_address();
      // Non-blocking: the attempt is what fills the queue, not its outcome.
      (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fds_.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(100ms);
  }

 private:
  std::vector<UniqueFd> fds_;
};

// A socket of this process listening on the engine port.
class OwnListener {
 public:
  explicit OwnListener(int backlog = 8) : fd_(listen_on_engine_port(backlog)) {}
  bool listening() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// The unprivileged user the root-only tests run their other user's processes as.
constexpr uid_t kNobody = 65534;

// A process of another user (nobody) listening on the engine port without
// ever accepting; killed when the object goes. Needs root. `report` is a
// scratch file for the helper's outcome.
class OtherUsersListener {
 public:
  OtherUsersListener(int backlog, const fs::path& report)
      : process_(testing::SpawnOptions{
            .argv = {LISTEN_AS_USER, std::to_string(kNobody), std::to_string(backlog), std::to_string(engine_port)},
            .output = report}) {
    testing::wait_until([&] { return !read_file(report).empty(); }, 10s);
    listening_ = read_file(report) == "y";
  }

  bool listening() const { return listening_; }
  pid_t pid() const { return process_.pid(); }
  // Not ended by anyone.
  bool untouched() { return process_.pid() > 0 && !process_.wait_for(0ms); }

 private:
  ChildProcess process_;
  bool listening_ = false;
};

// server.js for an engine that answers /api/health with `status` and `body`
// (the body may use the started version through ${v}) and nothing else.
std::string health_engine(int status, std::string_view body) {
  return fmt::format(R"(const v = process.env.KESTRUNE_BUNDLE_VERSION;
require('http').createServer((req, res) => {{
  if (req.url !== '/api/health') {{ res.writeHead(404); res.end(); return; }}
  res.writeHead({}, {{'Content-Type': 'application/json'}});
  res.end(`{}`);
}}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('listening'));
)",
                     status, body);
}

const std::string kHealthyEngine = health_engine(200, R"({"data":{"app":"kestrune","bundleVersion":"${v}"}})");

// A listener on the engine port that is not an engine; optionally deaf to SIGTERM.
testing::SpawnOptions foreign_listener(bool ignore_sigterm) {
  return testing::node_script(
      fmt::format("{}require('http').createServer((q, r) => {{ r.writeHead(404); r.end(); }})"
                  ".listen({}, '127.0.0.1');",
                  ignore_sigterm ? "process.on('SIGTERM', () => {});" : "", engine_port));
}

// A record of this module as "LEVEL message", which reads well in a failure.
std::string record(Level level, std::string_view message) {
  return fmt::format("{} {}", log::level_name(level), message);
}

const std::string kNodeFallback =
    record(Level::Warn, "bundled Node.js runtime not found; falling back to `node` on PATH");
std::string stopping() { return record(Level::Info, fmt::format("stopping launched projects on {}", engine_port)); }
std::string listening() {
  return record(Level::Info, fmt::format("Kestrune server listening on http://127.0.0.1:{}", engine_port));
}

class ApiBridgeTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    engine_port = testing::unused_port();
    tune({});
  }
  void TearDown() override {
    stop();
    set_tuning({});
  }

  // The test seam's values on this test's engine port.
  static void tune(Tuning tuning) {
    tuning.port = engine_port;
    set_tuning(tuning);
  }

  Bundle sample_bundle(std::string_view version) {
    return make_bundle(version, read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js"));
  }

  fs::path log_path() const { return data_dir() / "logs" / "server.log"; }
  std::string full_log_note() const { return fmt::format("\n\n(full log: {})", log_path().string()); }
  std::string no_output_note() const { return fmt::format("(no server output; see {})", log_path().string()); }

  std::vector<std::string> logged() const {
    std::vector<std::string> found;
    for (const auto& r : logs_.records(LOG_TARGET)) found.push_back(record(r.level, r.message));
    return found;
  }
  std::vector<std::string> warnings_about_the_port() const {
    std::vector<std::string> found;
    for (const auto& r : logs_.records(LOG_TARGET)) {
      if (r.message.starts_with("port ")) found.push_back(record(r.level, r.message));
    }
    return found;
  }

  LogCapture logs_;
};

bool port_open() { return testing::wait_for_listener(engine_port, 0ms); }

// ---- start and stop with real engines ---------------------------------------

TEST_F(ApiBridgeTest, StartsTheSampleEngineWithItsContractAndStopShutsItDown) {
  ScopedEnv bundle_id("__CFBundleIdentifier", "com.example.parent");
  ScopedEnv xpc("XPC_SERVICE_NAME", "parent.service");
  ScopedEnv encoding("__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0");
  ScopedEnv hostname("HOSTNAME", "somewhere.example");
  // server.js reports what it was given, then runs the sample engine.
  Bundle bundle = make_bundle("2.4.1",
                              R"(const e = process.env;
console.log(JSON.stringify({argv: process.argv.slice(1), cwd: process.cwd(), stdin: require('fs').fstatSync(0).isFIFO(),
  env: [e.PATH, e.HOSTNAME, e.PORT, e.NODE_ENV, e.KESTRUNE_HOME, e.KESTRUNE_BUNDLE_VERSION,
        e.__CFBundleIdentifier, e.XPC_SERVICE_NAME, e.__CF_USER_TEXT_ENCODING, e.HOME]}));
require('./engine.js');
)",
                              {{"engine.js", read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js")}});

  auto started = start(bundle, DOWNLOAD_PAGE);
  ASSERT_TRUE(started) << started.error();

  fs::path server_js = bundle.path / "server.js";
  EXPECT_THAT(logged(), ::testing::ElementsAre(
                            kNodeFallback,
                            record(Level::Info, fmt::format("starting Kestrune server v2.4.1: node {} (log {})",
                                                            server_js.string(), log_path().string())),
                            listening()));
  auto pid = held_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(port_listeners(), std::vector<std::int32_t>{*pid});

  std::string log = read_file(log_path());
  auto facts = json::parse(log.substr(0, log.find('\n')));
  ASSERT_TRUE(facts) << log;
  EXPECT_EQ((*facts)["argv"], json::Value::array({server_js.string()}));
  EXPECT_EQ((*facts)["cwd"], bundle.path.string());
  EXPECT_EQ((*facts)["stdin"], true);
  EXPECT_EQ((*facts)["env"],
            json::Value::array({std::getenv("PATH"), "127.0.0.1", std::to_string(engine_port), "production",
                                data_dir().string(), "2.4.1", nullptr, nullptr, nullptr, home().string()}));

  logs_.clear();
  stop();
  EXPECT_THAT(logged(), ::testing::ElementsAre(stopping()));
  EXPECT_FALSE(held_pid());
  EXPECT_FALSE(testing::process_exists(*pid));
  EXPECT_THAT(read_file(log_path()), ::testing::HasSubstr("shutdown requested"));
  EXPECT_FALSE(port_open());
}

TEST_F(ApiBridgeTest, StartReplacesTheEngineItHolds) {
  ASSERT_TRUE(start(sample_bundle("1.0.0"), DOWNLOAD_PAGE));
  pid_t first = *held_pid();
  logs_.clear();

  auto second = start(sample_bundle("1.1.0"), DOWNLOAD_PAGE);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(testing::process_exists(first));
  EXPECT_NE(held_pid(), first);
  // The old engine left through the shutdown request, so no listener had to be signalled.
  EXPECT_EQ(logged().front(), stopping());
  EXPECT_TRUE(warnings_about_the_port().empty());
}

TEST_F(ApiBridgeTest, StopEndsTheHeldChildThroughItsStandardInputOrAKill) {
  struct Case {
    const char* name;
    std::string server_js;
    std::chrono::milliseconds at_least, at_most;
  };
  // Neither engine has /api/shutdown. The first ends through the prelude once
  // its input closes; the second removes the prelude's handlers and has to be
  // killed after the grace time.
  const Case cases[] = {
      {"prelude", kHealthyEngine, 0ms, 1200ms},
      {"deaf", "process.stdin.removeAllListeners('end'); process.stdin.removeAllListeners('error');\n" + kHealthyEngine,
       STOP_GRACE, STOP_GRACE + 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start(make_bundle("1.0.0", c.server_js), DOWNLOAD_PAGE);
    ASSERT_TRUE(started) << started.error();
    pid_t pid = *held_pid();
    auto begin = std::chrono::steady_clock::now();
    stop();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_FALSE(testing::process_exists(pid));
    EXPECT_FALSE(held_pid());
  }
}

TEST_F(ApiBridgeTest, EngineThatEndsDuringStartupGivesItsStatusAndLogTail) {
  struct Case {
    const char* server_js;
    const char* status;
    std::string tail;
  };
  std::string last_twelve;
  for (int i = 4; i <= 15; ++i) last_twelve += fmt::format("{}line {}", i == 4 ? "" : "\n", i);
  const Case cases[] = {
      {"for (let i = 1; i <= 15; i++) console.log('line ' + i); process.exit(1);", "exit status: 1",
       last_twelve + full_log_note()},
      {"process.stdout.write('one\\r\\ntwo\\r\\n'); console.error('three'); process.exit(2);", "exit status: 2",
       "one\ntwo\nthree" + full_log_note()},
      {"process.exit(3);", "exit status: 3", no_output_note()},
      {"process.kill(process.pid, 'SIGKILL');", "signal: 9 (SIGKILL)", no_output_note()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_js);
    auto started = start(make_bundle("1.0.0", c.server_js), DOWNLOAD_PAGE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), fmt::format("Kestrune server exited during startup ({}).\n\n{}", c.status, c.tail));
    EXPECT_FALSE(held_pid());
  }

  // The runtime's own report of an uncaught error; its stack names the script.
  Bundle throwing = make_bundle("1.0.0", "throw new Error('boom at load');");
  auto thrown = start(throwing, DOWNLOAD_PAGE);
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error(), ::testing::StartsWith("Kestrune server exited during startup (exit status: 1).\n\n"));
  EXPECT_THAT(thrown.error(), ::testing::HasSubstr(fmt::format("({}:1:", (throwing.path / "server.js").string())));
  EXPECT_THAT(thrown.error(), ::testing::EndsWith(full_log_note()));
}

TEST_F(ApiBridgeTest, UnhealthyRepliesTimeOutAndTheEngineIsStopped) {
  tune({.health_wait = 1s});
  struct Case {
    int status;
    const char* body;
  };
  const Case cases[] = {
      {200, R"({"data":{"app":"kestrune","bundleVersion":"9.9.9"}})"},
      {200, R"({"data":{"app":"kestrune"}})"},
      {200, R"({"data":{"app":"kestrune","bundleVersion":null}})"},
      {200, R"({"data":{"app":"other","bundleVersion":"${v}"}})"},
      {200, R"({"data":{"app":"kestrune","app":"kestrune","bundleVersion":"${v}"}})"},
      {200, R"({"app":"kestrune","bundleVersion":"${v}"})"},
      // Nested past the reader's limit, in a key it reads and in one it
      // ignores, and a reply past the 1 MiB cap: unreadable, never a crash.
      {200, R"({"data":{"app":"kestrune","bundleVersion":"${v}"},"x":${'['.repeat(20000) + ']'.repeat(20000)}})"},
      {200, R"({"data":${'{"data":'.repeat(20000)}{"app":"kestrune","bundleVersion":"${v}"}${'}'.repeat(20000)}})"},
      {200, R"({"data":{"app":"kestrune","bundleVersion":"${v}"},"x":"${'x'.repeat(2000000)}"})"},
      {500, R"({"data":{"app":"kestrune","bundleVersion":"${v}"}})"},
      {204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    auto started = start(make_bundle("1.0.0", health_engine(c.status, c.body)), DOWNLOAD_PAGE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Kestrune server did not respond within 1s.\n\nlistening" + full_log_note());
    EXPECT_FALSE(held_pid());
    EXPECT_FALSE(port_open());
  }
}

TEST_F(ApiBridgeTest, SpawnFailureNamesTheRuntimeAndTheDownloadPage) {
  testing::ScopedTempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto started = start(make_bundle("1.0.0", kHealthyEngine), DOWNLOAD_PAGE);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Couldn't run the bundled Node.js runtime (node): No such file or directory. "
            "Reinstall Kestrune from https://example.test/download.");
  EXPECT_FALSE(held_pid());
}

// ---- freeing the port ---------------------------------------------------------

TEST_F(ApiBridgeTest, ForeignListenersAreTerminatedThenKilled) {
  struct Case {
    bool ignores_sigterm;
    int ended_by;
    std::vector<const char*> forces;
    std::optional<int> pidfd_open_error;
    std::optional<int> pidfd_send_signal_error = std::nullopt;
  };
  // A kernel without pidfds, or a sandbox that refuses them, still gets the
  // listener signalled.
  const Case cases[] = {{false, SIGTERM, {"false"}, std::nullopt},
                        {true, SIGKILL, {"false", "true"}, std::nullopt},
                        {true, SIGKILL, {"false", "true"}, EPERM},
                        {false, SIGTERM, {"false"}, ENOSYS},
                        {true, SIGKILL, {"false", "true"}, std::nullopt, EPERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("ignores SIGTERM: {}, pidfd_open error: {}, pidfd_send_signal error: {}",
                             c.ignores_sigterm, c.pidfd_open_error.value_or(0), c.pidfd_send_signal_error.value_or(0)));
    tune({.port_free_pass = 1s,
          .pidfd_open_error = c.pidfd_open_error,
          .pidfd_send_signal_error = c.pidfd_send_signal_error});
    logs_.clear();
    ChildProcess listener(foreign_listener(c.ignores_sigterm));
    ASSERT_TRUE(testing::wait_for_listener(engine_port, 10s));

    auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
    ASSERT_TRUE(started) << started.error();

    std::vector<std::string> expected;
    for (const char* force : c.forces) {
      expected.push_back(record(Level::Warn, fmt::format("port {} is held by pid [{}]; stopping it (force: {})",
                                                         engine_port, listener.pid(), force)));
    }
    EXPECT_EQ(warnings_about_the_port(), expected);
    auto status = listener.wait_for(1s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.ended_by);
    stop();
  }
}

TEST_F(ApiBridgeTest, PortHeldByNobodyItMaySignalIsReportedWithTheFreshList) {
  // The launcher's own listener is never in the list, so never signalled;
  // without the kernel's TCP tables a foreign listener is not seen either.
  const std::string expected =
      fmt::format("Port {} is held by another process (pid []) that Kestrune couldn't stop.", engine_port);
  {
    OwnListener own;
    ASSERT_TRUE(own.listening());
    auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), expected);
  }
  {
    tune({.proc_root = home() / "no-proc"});
    ChildProcess listener(foreign_listener(false));
    ASSERT_TRUE(testing::wait_for_listener(engine_port, 10s));
    auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), expected);
    EXPECT_FALSE(listener.wait_for(0ms));
  }
  EXPECT_TRUE(warnings_about_the_port().empty());
}

TEST_F(ApiBridgeTest, AListenerWithAFullAcceptQueueHoldsThePort) {
  // The connect test times out against it instead of being refused.
  OwnListener own(0);
  ASSERT_TRUE(own.listening());
  FullQueue full;
  auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            fmt::format("Port {} is held by another process (pid []) that Kestrune couldn't stop.", engine_port));
  EXPECT_FALSE(held_pid());
}

TEST_F(ApiBridgeTest, AnotherUsersListenerIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  struct Case {
    const char* name;
    int backlog;
    bool fill_queue;
    std::optional<int> pidfd_open_error;
    std::optional<int> pidfd_send_signal_error = std::nullopt;
  };
  const Case cases[] = {{"accepting", 8, false, std::nullopt},
                        {"full accept queue", 0, true, std::nullopt},
                        {"accepting, pidfd refused", 8, false, EPERM},
                        {"accepting, pidfd signal refused", 8, false, std::nullopt, EPERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tune({.port_free_pass = 300ms,
          .pidfd_open_error = c.pidfd_open_error,
          .pidfd_send_signal_error = c.pidfd_send_signal_error});
    logs_.clear();
    fs::remove(home() / "listener.out");
    OtherUsersListener other(c.backlog, home() / "listener.out");
    if (!other.listening()) GTEST_SKIP() << "cannot listen on the engine port as uid 65534";
    std::optional<FullQueue> full;
    if (c.fill_queue) full.emplace();

    auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), fmt::format("Port {} is held by another process (pid [{}]) that Kestrune couldn't stop.",
                                           engine_port, other.pid()));
    // Both passes saw it, neither could end it.
    EXPECT_EQ(warnings_about_the_port().size(), 2u);
    EXPECT_TRUE(other.untouched());
    EXPECT_FALSE(held_pid());
  }
}

TEST_F(ApiBridgeTest, AHealthyReplyFromAnotherListenerFailsTheStart) {
  // The child never listens; once it runs, this test process takes the port
  // and answers exactly as the child should.
  fs::path spawned = home() / "spawned";
  Bundle bundle = make_bundle(
      "1.0.0", fmt::format("require('fs').writeFileSync('{}', String(process.pid)); setInterval(() => {{}}, 1000);",
                           spawned.string()));
  std::unique_ptr<testing::HttpServer> impostor;
  std::thread squatter([&] {
    if (!testing::wait_until([&] { return !read_file(spawned).empty(); }, 10s)) return;
    impostor = std::make_unique<testing::HttpServer>(testing::ServerOptions{.port = engine_port});
    impostor->serve("/api/health", testing::Reply{.body = R"({"data":{"app":"kestrune","bundleVersion":"1.0.0"}})",
                                                  .content_type = "application/json"});
  });
  auto started = start(bundle, DOWNLOAD_PAGE);
  squatter.join();
  ASSERT_TRUE(impostor) << "the child never ran";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            fmt::format("Another process answered on port {} in place of the Kestrune server.", engine_port));
  EXPECT_FALSE(held_pid());
  EXPECT_FALSE(testing::process_exists(std::stoi(read_file(spawned))));
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains(listening())));
}

// An engine whose server.js starts a child that starts the listener, as a
// wrapper or a supervisor inside the bundle does: the engine's own runtime
// does it (node's child_process in the script's text); the test process
// itself never forks. Every process of it ends with its parent; the listener
// also on POST /api/shutdown. `worker_prelude` runs first in the listener.
Bundle grandchild_engine(std::string_view version, std::string_view worker_prelude) {
  auto start_child_script = [](std::string_view script) {
    return fmt::format("require('child_process').fork(require('path').join(__dirname, '{}'), [], {{execArgv: []}});\n",
                       script);
  };
  return make_bundle(
      version, start_child_script("middle.js"),
      {{"middle.js", start_child_script("worker.js") + "process.on('disconnect', () => process.exit(0));\n"},
       {"worker.js", std::string(worker_prelude) + R"(
process.on('disconnect', () => process.exit(0));
const health = JSON.stringify({data: {app: 'kestrune', bundleVersion: process.env.KESTRUNE_BUNDLE_VERSION}});
require('http').createServer((req, res) => {
  if (req.url === '/api/health') { res.writeHead(200, {'Content-Type': 'application/json'}); res.end(health); return; }
  if (req.url === '/api/shutdown') { res.end('{}', () => process.exit(0)); return; }
  res.writeHead(404); res.end();
}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => console.log('worker listening'));
)"}});
}

const std::string kDropToNobody = "process.setgroups([]); process.setgid(65534); process.setuid(65534);\n";

TEST_F(ApiBridgeTest, AnEngineServedByItsGrandchildStarts) {
  auto started = start(grandchild_engine("1.0.0", ""), DOWNLOAD_PAGE);
  ASSERT_TRUE(started) << started.error();
  EXPECT_THAT(logged(), ::testing::Contains(listening()));
  auto listeners = port_listeners();
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_NE(listeners[0], *held_pid());

  logs_.clear();
  stop();
  EXPECT_THAT(logged(), ::testing::ElementsAre(stopping()));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_exists(listeners[0]); }, 5s));
  EXPECT_FALSE(port_open());
}

TEST_F(ApiBridgeTest, AGrandchildListeningAsAnotherUserFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  auto started = start(grandchild_engine("1.0.0", kDropToNobody), DOWNLOAD_PAGE);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            fmt::format("Another process answered on port {} in place of the Kestrune server.", engine_port));
  EXPECT_FALSE(held_pid());
  // The listener was not this user's to shut down; it ends with its parents.
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains(stopping())));
  EXPECT_TRUE(testing::wait_until([] { return !port_open(); }, 5s));
}

TEST_F(ApiBridgeTest, WithoutTheKernelsTcpTablesTheReplyAloneCounts) {
  // A /proc that hides the tables: nothing ties the socket to a process, so
  // the start trusts the engine's reply and says so, once for the process
  // however many starts and stops follow (the test runs in a process of its
  // own).
  tune({.proc_root = home() / "no-proc"});
  const std::string unchecked =
      record(Level::Warn, fmt::format("the kernel's TCP tables cannot be read; a reply on port {} is taken "
                                      "without checking who listens there",
                                      engine_port));
  auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(std::ranges::count(logged(), unchecked), 1);

  logs_.clear();
  stop();
  ASSERT_TRUE(start(sample_bundle("1.0.1"), DOWNLOAD_PAGE));
  stop();
  EXPECT_EQ(std::ranges::count(logged(), unchecked), 0);
  EXPECT_EQ(std::ranges::count(logged(), stopping()), 2);
  EXPECT_FALSE(port_open());
}

TEST_F(ApiBridgeTest, AnotherUsersEngineIsNeverAskedToShutDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an engine as another user";
  tune({.port_free_pass = 300ms});
  fs::path seen = home() / "requests.log";
  ChildProcess theirs(testing::node_script(kDropToNobody + fmt::format(R"(require('http').createServer((req, res) => {{
  console.log(req.method + ' ' + req.url);
  if (req.url === '/api/shutdown') {{ res.end('{{}}', () => process.exit(0)); return; }}
  res.writeHead(200, {{'Content-Type': 'application/json'}});
  res.end('{{"data":{{"app":"kestrune","bundleVersion":"1.0.0"}}}}');
}}).listen({}, '127.0.0.1');)",
                                                                       engine_port),
                                           {}, seen));
  ASSERT_TRUE(testing::wait_for_listener(engine_port, 10s));

  stop();
  auto started = start(sample_bundle("1.0.0"), DOWNLOAD_PAGE);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("Port {} is held by another process (pid [{}]) that Kestrune couldn't stop.",
                                         engine_port, theirs.pid()));
  // Asked who it is by both stops, never asked to leave, and still running.
  EXPECT_EQ(read_file(seen), "GET /api/health\nGET /api/health\n");
  EXPECT_FALSE(theirs.wait_for(0ms));
  EXPECT_TRUE(testing::wait_for_listener(engine_port, 1s));
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains(stopping())));
}

// ---- stop against whatever answers on the port --------------------------------

TEST_F(ApiBridgeTest, StopAsksOnlyThisProductToShutDown) {
  struct Case {
    const char* name;
    int status;
    const char* health;
    bool shutdown;
  };
  const Case cases[] = {
      {"this product, another version", 200, R"({"data":{"app":"kestrune","bundleVersion":"0.0.1"}})", true},
      {"this product, no version", 200, R"({"data":{"app":"kestrune"}})", true},
      {"another product", 200, R"({"data":{"app":"other","bundleVersion":"1.0.0"}})", false},
      {"a failing health", 503, R"({"data":{"app":"kestrune"}})", false},
      {"no envelope", 200, R"({"app":"kestrune"})", false},
      {"ignored keys repeated", 200, R"({"data":{"app":"kestrune","x":1,"x":{"a":1,"a":2}},"y":0,"y":1})", true},
      {"a key read twice", 200, R"({"data":{"app":"kestrune","app":"kestrune"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // Another program on the port that writes down every request it gets.
    fs::path seen = home() / "requests.log";
    fs::remove(seen);
    ChildProcess server(testing::node_script(fmt::format(R"(require('http').createServer((req, res) => {{
  let body = '';
  req.on('data', (d) => body += d);
  req.on('end', () => {{
    console.log(req.method + ' ' + req.url + ' [' + body + ']');
    if (req.url === '/api/health') {{ res.writeHead({}); res.end('{}'); }} else {{ res.end('{{}}'); }}
  }});
}}).listen({}, '127.0.0.1');)",
                                                         c.status, c.health, engine_port),
                                             {}, seen));
    ASSERT_TRUE(testing::wait_for_listener(engine_port, 10s));
    stop();
    EXPECT_EQ(read_file(seen), c.shutdown ? "GET /api/health []\nPOST /api/shutdown []\n" : "GET /api/health []\n");
    EXPECT_EQ(logged(), c.shutdown ? std::vector{stopping()} : std::vector<std::string>{});
  }

  logs_.clear();
  stop();  // nothing on the port, nothing held
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(ApiBridgeTest, StopProbeHasEightHundredMillisecondsInAll) {
  // Head and body each arrive within 800 ms; only the first reply arrives
  // within 800 ms in all.
  struct Case {
    std::chrono::milliseconds head, body;
    bool shutdown;
  };
  const Case cases[] = {{200ms, 200ms, true}, {500ms, 500ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms + {} ms", c.head.count(), c.body.count()));
    testing::HttpServer server({.port = engine_port});
    server.serve("/api/health",
                 testing::Reply{.body = R"({"data":{"app":"kestrune"}})", .head_delay = c.head, .piece_delay = c.body});
    server.serve("/api/shutdown", testing::Reply{});
    stop();
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    std::vector<std::string> expected{"/api/health"};
    if (c.shutdown) expected.push_back("/api/shutdown");
    EXPECT_EQ(paths, expected);
  }
}

// ---- the runtime ----------------------------------------------------------------

TEST_F(ApiBridgeTest, RuntimeOutsideAnAppBundleIsUsedWhereItIs) {
  const char* paths[] = {"node",
                         "/usr/bin/node",
                         "/x/Kestrune.App/Contents/MacOS/node",
                         "/x/Kestrune.app/contents/MacOS/node",
                         "/x/Kestrune.app/Contents/Macos/node",
                         "/x/Kestrune.app/Contents/MacOS/inner/node",
                         "Contents/MacOS/node",
                         "/Contents/MacOS/node",
                         "/x/Kestrune\xff.app/Contents/MacOS/node"};
  for (const char* path : paths) {
    auto result = node_for_spawn(path);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, fs::path(path));
  }
  EXPECT_FALSE(fs::exists(data_dir() / "runtime"));
}

TEST_F(ApiBridgeTest, RuntimeIsCopiedOutOfAnAppBundleWhenMissingOrOfAnotherSize) {
  testing::ScopedTempDir install;
  fs::path source = install.path() / "Kestrune.app" / "Contents" / "MacOS" / "node";
  fs::path target = data_dir() / "runtime" / "node";
  fs::path partial = data_dir() / "runtime" / "node.partial";
  const std::string copied = record(Level::Info, "copied bundled Node out of the app bundle → " + target.string());
  write_file(source, "runtime v1");
  write_file(partial, "left from a crash");

  auto first = node_for_spawn(source);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, target);
  EXPECT_EQ(read_file(target), "runtime v1");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(logged(), std::vector{copied});

  // Equal sizes count as the same runtime; contents are not compared.
  logs_.clear();
  write_file(target, "runtime X1");
  EXPECT_EQ(*node_for_spawn(source), target);
  EXPECT_EQ(read_file(target), "runtime X1");
  EXPECT_TRUE(logs_.records().empty());

  write_file(source, "runtime v2.0");
  EXPECT_EQ(*node_for_spawn(source), target);
  EXPECT_EQ(read_file(target), "runtime v2.0");
  EXPECT_EQ(logged(), std::vector{copied});
}

TEST_F(ApiBridgeTest, RuntimeCopyFailuresNameTheirStep) {
  testing::ScopedTempDir install;
  fs::path source = install.path() / "Kestrune.app" / "Contents" / "MacOS" / "node";
  fs::path runtime_dir = data_dir() / "runtime";

  write_file(data_dir() / "runtime", "a file where the directory belongs");
  EXPECT_EQ(node_for_spawn(source).error(), "create runtime dir: Not a directory");
  fs::remove(runtime_dir);

  EXPECT_EQ(node_for_spawn(source).error(), "copy Node runtime: No such file or directory");

  write_file(source, "runtime");
  write_file(runtime_dir / "node" / "occupied", "");
  EXPECT_EQ(node_for_spawn(source).error(), "install Node runtime: Is a directory");
  EXPECT_EQ(read_file(runtime_dir / "node.partial"), "runtime");
}

TEST_F(ApiBridgeTest, ServerPathPutsTheRuntimeDirectoryFirst) {
  struct Case {
    std::optional<std::string> path;
    const char* runtime;
    const char* expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "node", "/usr/bin:/bin"},
      {"/usr/bin:/bin", "/opt/kestrune/node", "/opt/kestrune:/usr/bin:/bin"},
      {std::nullopt, "/opt/kestrune/node", "/opt/kestrune:"},
      {std::nullopt, "node", ""},
      {"", "/opt/kestrune/node", "/opt/kestrune:"},
      {"/usr/bin:\xff", "/opt/kestrune/node", "/opt/kestrune:"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(server_path(c.runtime), c.expected) << c.path.value_or("(unset)") << " " << c.runtime;
  }
}

TEST_F(ApiBridgeTest, LogTailShowsTheLastTwelveLines) {
  std::string fifteen;
  std::string last_twelve;
  for (int i = 1; i <= 15; ++i) {
    fifteen += fmt::format("line {}\n", i);
    if (i > 3) last_twelve += fmt::format("{}line {}", i == 4 ? "" : "\n", i);
  }
  // Thirty lines of 5,000 characters (150 KB): the last twelve, each cut.
  std::string long_lines;
  std::vector<std::string> long_tail;
  for (int i = 1; i <= 30; ++i) {
    std::string line = fmt::format("{:02} ", i) + std::string(4997, 'x');
    long_lines += line + "\n";
    if (i > 18) long_tail.push_back(line.substr(0, LOG_LINE_LIMIT) + " …(cut)");
  }
  const std::string cut_ys = std::string(LOG_LINE_LIMIT, 'y') + " …(cut)";
  std::string accents;
  for (std::size_t i = 0; i < LOG_LINE_LIMIT; ++i) accents += "é";
  struct Case {
    std::optional<std::string> content;
    std::string expected_lines;  // empty: the no-output form
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \n\t\r\n\n", ""},
      {"ok\n\xff\n", ""},
      {"a\nb\nc", "a\nb\nc"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\n\n", "a\n\n"},
      {fifteen, last_twelve},
      {long_lines, fmt::format("{}", fmt::join(long_tail, "\n"))},
      // One line larger than the window, whose start is then out of sight,
      // as the last words of an engine or still being written.
      {std::string(100000, 'y') + "\n", cut_ys},
      {std::string(100000, 'y'), cut_ys},
      // Characters, not bytes; a line of exactly the limit stays whole.
      {accents + "é\n" + accents + "\n", accents + " …(cut)\n" + accents},
  };
  fs::path log = data_dir() / "server.log";
  for (const Case& c : cases) {
    fs::remove(log);
    if (c.content) write_file(log, *c.content);
    std::string expected = c.expected_lines.empty()
                               ? fmt::format("(no server output; see {})", log.string())
                               : fmt::format("{}\n\n(full log: {})", c.expected_lines, log.string());
    EXPECT_EQ(log_tail(log), expected) << c.content.value_or("(missing)").substr(0, 100);
  }
}

TEST_F(ApiBridgeTest, LogTailOfAHugeLogIsItsRealEnd) {
  // 300 MiB, sparse: read whole it would be refused or fill the memory.
  fs::path log = data_dir() / "server.log";
  const std::string end = "\nstarting\nError: listen EADDRINUSE\n";
  write_file(log, "");
  fs::resize_file(log, (std::uintmax_t{300} << 20) - end.size());
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << end;
  }
  ASSERT_EQ(fs::file_size(log), std::uintmax_t{300} << 20);
  EXPECT_EQ(log_tail(log), fmt::format("starting\nError: listen EADDRINUSE\n\n(full log: {})", log.string()));
}

}  // namespace
}  // namespace kestrune::api_bridge
