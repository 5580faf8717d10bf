// The sample engine as it ships: the seed bundle and the runtime of the
// package, started the way the supervisor starts an engine.
#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api_bridge.h"
#include "base/json.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::read_file;
using testing::SpawnOptions;

// Every test here binds this one fixed port, so each test ends by stopping its engine, through a
// shutdown request or by closing its standard input, before the next one waits for a listener.
const std::uint16_t kPort = api_bridge::SERVER_PORT;

// Before each test, checks that the packaged runtime and seed bundle exist, reads the seed's
// version and unpacks the bundle into the temporary home; `engine()` then builds the launch
// options from those paths.
class PackagedEngineTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(package_ / "node"));
    ASSERT_TRUE(fs::is_regular_file(seed_ / "bundle.zip"));
    // Trimmed so that a trailing newline in the version file does not end up in the health reply
    // or page comparison; an empty version fails setup.
    version_ = trim_ascii_space(read_file(seed_ / "version"));
    ASSERT_FALSE(version_.empty());

    // Uses the system `unzip`, so it must be on PATH; setup fails unless it exits with status 0
    // within 10 s.
    ChildProcess unzip({.argv = {"unzip", "-q", (seed_ / "bundle.zip").string(), "-d", bundle_.string()}});
    auto status = unzip.wait_for(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The engine is launched with `bundle_/server.js`, so an archive that nests its files under a
    // folder fails here rather than as a listener time-out later.
    ASSERT_TRUE(fs::is_regular_file(bundle_ / "server.js")) << "server.js is not at the archive's top level";
  }

  // The supervisor's arguments, working directory, environment and streams.
  SpawnOptions engine() const {
    // getenv can return null, which becomes an empty tail after the package directory; the package
    // directory comes first so its `node` is found before any other one on PATH.
    const char* path = std::getenv("PATH");
    // The prelude is passed with `--eval` ahead of the script path. The log file catches output
    // that the listener-wait failures print, and the stdin pipe is what `close_stdin` closes in
    // the last test.
    return {.argv = {(package_ / "node").string(), "--eval", std::string(api_bridge::PRELUDE),
                     (bundle_ / "server.js").string()},
            .env = {{"HOSTNAME", "127.0.0.1"},
                    {"PORT", std::to_string(kPort)},
                    {"NODE_ENV", "production"},
                    {"KESTRUNE_HOME", data_dir().string()},
                    {"KESTRUNE_BUNDLE_VERSION", version_},
                    {"PATH", package_.string() + ":" + (path ? path : "")}},
            .cwd = bundle_,
            .output = home() / "server.log",
            .stdin_pipe = true};
  }

  // Members are initialized in declaration order, and `seed_` is built from `package_`, so
  // `package_` must stay declared above it.
  const fs::path package_ = KESTRUNE_PACKAGE_DIR;
  const fs::path seed_ = package_ / "resources" / "seed-bundle";
  const fs::path bundle_ = home() / "bundle";
  std::string version_;
};

// An empty optional means the wait ran out before the process ended, which counts as not clean,
// and so do death by a signal and a nonzero exit code.
bool exited_cleanly(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

TEST_F(PackagedEngineTest, AnswersHealthServesItsPageAndShutsDown) {
  ChildProcess process(engine());
  ASSERT_TRUE(testing::wait_for_listener(kPort, 10s)) << read_file(home() / "server.log");
  httplib::Client client("127.0.0.1", kPort);

  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto body = json::parse(health->body);
  ASSERT_TRUE(body) << health->body;
  // Parsed JSON values are compared, so key order and spacing in the reply do not matter; the
  // doubled braces are fmt escapes for literal braces.
  EXPECT_EQ(*body, *json::parse(fmt::format(R"({{"data":{{"app":"kestrune","bundleVersion":"{}"}}}})", version_)));

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html"));
  // The running version, and the bridge hooks the page offers inside the launcher.
  for (std::string_view part :
       {fmt::format(">{}<", version_), std::string("window.__SHELL__"), std::string("'ota_status'"),
        std::string("'kestrune://update-ready'"), std::string("'apply_pending_update'"),
        std::string("'kestrune://app-update-ready'"), std::string("'restart_to_update'")}) {
    // Each part only has to appear somewhere in the body; `>{}<` requires the version to be the
    // whole text of some element.
    EXPECT_NE(page->body.find(part), std::string::npos) << part;
  }

  // Any 2xx status is accepted here; the engine must then exit with code 0 within 5 s, and a
  // single listener check with 0 ms must find the port closed.
  auto shutdown = client.Post("/api/shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_GE(shutdown->status, 200);
  EXPECT_LE(shutdown->status, 299);
  EXPECT_TRUE(exited_cleanly(process.wait_for(5s)));
  EXPECT_FALSE(testing::wait_for_listener(kPort, 0ms));
}

TEST_F(PackagedEngineTest, RefusesOtherHostsAndChangesFromOtherOrigins) {
  ChildProcess process(engine());
  ASSERT_TRUE(testing::wait_for_listener(kPort, 10s)) << read_file(home() / "server.log");
  httplib::Client client("127.0.0.1", kPort);
  const std::string own_host = fmt::format("127.0.0.1:{}", kPort);
  const std::string own_origin = "http://" + own_host;

  struct Case {
    const char* method;
    const char* path;
    std::string host;
    std::optional<std::string> origin;
    int status;
  };
  // A refused shutdown leaves the engine running for the next case.
  const Case cases[] = {
      {"GET", "/api/health", own_host, std::nullopt, 200},
      {"GET", "/", own_host, std::nullopt, 200},
      {"GET", "/api/health", fmt::format("localhost:{}", kPort), std::nullopt, 403},
      {"GET", "/", fmt::format("rebound.example:{}", kPort), std::nullopt, 403},
      {"GET", "/api/health", "127.0.0.1", std::nullopt, 403},
      {"GET", "/api/health", "127.0.0.1:80", std::nullopt, 403},
      // Reading is no change, and the browser keeps the reply from a foreign page.
      {"GET", "/api/health", own_host, "http://evil.example", 200},
      {"POST", "/api/shutdown", fmt::format("rebound.example:{}", kPort), std::nullopt, 403},
      {"POST", "/api/shutdown", own_host, "http://evil.example", 403},
      {"POST", "/api/shutdown", own_host, "null", 403},
      {"POST", "/api/shutdown", own_host, fmt::format("http://127.0.0.1:{}", kPort + 1), 403},
      {"POST", "/api/shutdown", own_host, fmt::format("http://localhost:{}", kPort), 403},
      {"DELETE", "/api/shutdown", own_host, "http://evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} Host: {} Origin: {}", c.method, c.path, c.host, c.origin.value_or("(none)")));
    // The Host header replaces the client's default for each case, and Origin is sent only when
    // the case has one.
    httplib::Headers headers{{"Host", c.host}};
    if (c.origin) headers.emplace("Origin", *c.origin);
    // Any method other than GET or POST is sent as DELETE.
    auto reply = std::string_view(c.method) == "GET"    ? client.Get(c.path, headers)
                 : std::string_view(c.method) == "POST" ? client.Post(c.path, headers, "", "text/plain")
                                                        : client.Delete(c.path, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  // A 0 ms wait returning empty means the engine is still alive after all the cases.
  EXPECT_FALSE(process.wait_for(0ms));

  // The engine's own pages may still ask for a change.
  auto shutdown = client.Post("/api/shutdown", httplib::Headers{{"Origin", own_origin}}, "", "text/plain");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->status, 200);
  EXPECT_TRUE(exited_cleanly(process.wait_for(5s)));
}

// Closing the pipe is the only stop signal here; the engine must exit with code 0 within 5 s.
TEST_F(PackagedEngineTest, EndsWhenItsStandardInputCloses) {
  ChildProcess process(engine());
  ASSERT_TRUE(testing::wait_for_listener(kPort, 10s)) << read_file(home() / "server.log");
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process.wait_for(5s)));
}

}  // namespace
}  // namespace kestrune
