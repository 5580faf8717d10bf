// The launcher's self-update against a loopback release server (the test
// build's constants with the server's address) with the fake shell: what each check logs, installs and
// announces, the waiting version, the schedule's single start and the
// restart.
#include "app_updater.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_bridge.h"
#include "build_constants.h"
#include "context/context.h"
#include "shell/builder.h"
#include "shell/fake.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/release.h"
#include "support/temp_home.h"

namespace kestrune::app_updater {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::HttpServer;
using testing::LogRecord;
using testing::Reply;

// The manifest and the archive are served at these two paths on the loopback server; `endpoint_`
// is built from the manifest path, and `manifest()` points each platform entry at the archive
// path.
constexpr std::string_view MANIFEST_PATH = "/updater/latest.json";
constexpr std::string_view ARCHIVE_PATH = "/Kestrune-1.0.3.tar.gz";
// The expected texts assume the test build runs v1.0.2, so manifests for 1.0.2 and 1.0.1 both
// count as up to date.
const std::string UP_TO_DATE = "launcher is up to date";
const std::string AVAILABLE = "launcher update v1.0.3 available (running v1.0.2); downloading";
const std::string INSTALLED = "launcher v1.0.3 installed; waiting for restart";

// Records are compared against `logs_.records(LOG_TARGET)`, so every expected record carries the
// updater's own target.
LogRecord info(std::string text) { return {Level::Info, std::string(LOG_TARGET), std::move(text)}; }
LogRecord warn(std::string text) { return {Level::Warn, std::string(LOG_TARGET), std::move(text)}; }

class AppUpdaterTest : public testing::TempHomeTest {
 protected:
  // The restart stops the engine; on a port of this test's own, so it never
  // reaches an engine another test runs.
  void SetUp() override {
    api_bridge::Tuning tuning;
    tuning.port = testing::unused_port();
    api_bridge::set_tuning(tuning);
    reset_for_testing();
    // Installs land in `install_.dir()`, which the tests read back: after an install its
    // `Kestrune` file holds "1.0.3", and a check that installs nothing leaves the directory
    // untouched.
    fake_->set_resource_dir(install_.dir());
  }
  // Restores the default tuning so that later tests do not keep this test's port.
  void TearDown() override { api_bridge::set_tuning({}); }

  // The application as the launcher builds it, with or without the
  // facility, asking the server below for the release manifest.
  shell::App app(bool with_updater = true) {
    // Only the release endpoint differs from the build's constants, so every check asks the
    // loopback server.
    build::Constants constants = build::CONSTANTS;
    constants.release_endpoint = endpoint_;
    auto context = context::generate_context(constants);
    EXPECT_TRUE(context) << context.error();
    shell::Builder builder(fake_);
    // Without this registration a check fails with "the facility is not registered" (see
    // WithoutTheFacilityTheCheckFails).
    if (with_updater) builder.updater();
    auto application = builder.build(*context);
    EXPECT_TRUE(application) << application.error();
    return application->handle();
  }

  // {"version":V, "platforms":{KEY:{url, signature}}} for the signed archive.
  std::string manifest(std::string_view version, std::string_view key = "linux-x86_64") const {
    // The signature is the minisign of `archive_` under the release test key, so a downloaded
    // archive verifies; the default key "linux-x86_64" is the second of the two fallback keys the
    // updater tries.
    json::Value entry = {{"url", server_.url(ARCHIVE_PATH)}, {"signature", signature_}};
    return json::to_compact({{"version", version}, {"platforms", {{key, entry}}}});
  }

  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == ARCHIVE_PATH;
    return n;
  }

  // Members are initialised in declaration order: `server_` must exist before `endpoint_` takes
  // its URL, and `archive_` before `signature_` signs it.
  HttpServer server_;
  const std::string endpoint_ = server_.url(MANIFEST_PATH);
  std::shared_ptr<shell::FakeBackend> fake_ = std::make_shared<shell::FakeBackend>();
  testing::AppInstall install_;
  testing::LogCapture logs_;
  const std::string archive_ = testing::app_archive("1.0.3");
  const std::string signature_ = testing::minisign(archive_, testing::release_test_key());
};

// Every case re-serves both paths and checks on the same handle; none of them leaves a version
// waiting, so the state carries over harmlessly. Only the last case gets as far as the archive.
TEST_F(AppUpdaterTest, EachCheckLogsItsOutcome) {
  struct Case {
    std::string_view name;
    Reply manifest;
    Reply archive;
    std::vector<LogRecord> records;
  };
  const Reply archive{.body = archive_};
  const Case cases[] = {
      {"no content", {.status = 204}, archive, {info(UP_TO_DATE)}},
      {"same version", {.body = manifest("1.0.2")}, archive, {info(UP_TO_DATE)}},
      {"older version", {.body = manifest("1.0.1")}, archive, {info(UP_TO_DATE)}},
      {"neither platform key",
       {.body = manifest("1.0.3", "darwin-aarch64")},
       archive,
       {warn("launcher update failed: update check: None of the fallback platforms `[\"linux-x86_64-app\", "
             "\"linux-x86_64\"]` were found in the response `platforms` object")}},
      {"no signature",
       {.body = json::to_compact({{"version", "1.0.3"}, {"url", server_.url(ARCHIVE_PATH)}})},
       archive,
       {warn("launcher update failed: update check: the `signature` field was not set on the updater response")}},
      {"archive not found",
       {.body = manifest("1.0.3")},
       {.status = 404},
       {info(AVAILABLE),
        warn("launcher update failed: install v1.0.3: Download request failed with status: 404 Not Found")}},
  };
  // One handle for all cases, so a later case also shows that an earlier failure left nothing
  // behind.
  shell::App handle = app();
  for (const Case& c : cases) {
    server_.serve(std::string(MANIFEST_PATH), c.manifest);
    server_.serve(std::string(ARCHIVE_PATH), c.archive);
    // Cleared so that each case compares only its own records.
    logs_.clear();
    check_now(handle);
    EXPECT_EQ(logs_.records(LOG_TARGET), c.records) << c.name;
    EXPECT_EQ(ready_version(), std::nullopt) << c.name;
    install_.expect_untouched();
  }
  // With six cases this expects 7 requests: six manifest fetches plus the one archive fetch.
  EXPECT_EQ(server_.requests().size(), std::size(cases) + 1) << "one archive request, for the last case";
  EXPECT_TRUE(fake_->emits().empty());
}

TEST_F(AppUpdaterTest, AnInstalledUpdateWaitsForTheRestart) {
  // A leading "v" on the manifest's version is accepted; the waiting version is still "1.0.3".
  server_.serve(std::string(MANIFEST_PATH), Reply{.body = manifest("v1.0.3")});
  server_.serve(std::string(ARCHIVE_PATH), Reply{.body = archive_});
  shell::App handle = app();
  check_now(handle);
  EXPECT_EQ(logs_.records(LOG_TARGET), (std::vector<LogRecord>{info(AVAILABLE), info(INSTALLED)}));
  EXPECT_EQ(ready_version(), "1.0.3");
  EXPECT_EQ(testing::read_file(install_.dir() / "Kestrune"), "1.0.3");
  // A successful install is announced exactly once, to the shell, with the version as its payload.
  ASSERT_EQ(fake_->emits().size(), 1u);
  EXPECT_EQ(fake_->emits()[0].event, "kestrune://app-update-ready");
  EXPECT_EQ(json::to_compact(fake_->emits()[0].payload), R"({"version":"1.0.3"})");

  // Later cycles skip without a record or a request.
  std::size_t requests = server_.requests().size();
  // Once a version is waiting, a check neither fetches nor logs: the request count is unchanged
  // and the two records stay two.
  check_now(handle);
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(logs_.records(LOG_TARGET).size(), 2u);

  ASSERT_TRUE(restart_to_update(handle));
  EXPECT_TRUE(fake_->relaunched());
}

TEST_F(AppUpdaterTest, AFailedEmissionStillLeavesTheVersionWaiting) {
  server_.serve(std::string(MANIFEST_PATH), Reply{.body = manifest("1.0.3")});
  server_.serve(std::string(ARCHIVE_PATH), Reply{.body = archive_});
  // Emission fails, yet the waiting version is still recorded and nothing reaches the fake's emit
  // list.
  fake_->fail_op("emit", "the event loop has ended");
  check_now(app());
  EXPECT_EQ(ready_version(), "1.0.3");
  EXPECT_TRUE(fake_->emits().empty());
}

TEST_F(AppUpdaterTest, WithoutTheFacilityTheCheckFails) {
  // Nothing is served here; the check fails before any request because the updater facility is
  // absent.
  check_now(app(false));
  EXPECT_EQ(logs_.records(LOG_TARGET),
            std::vector<LogRecord>{warn("launcher update failed: updater: updater: the facility is not registered")});
}

TEST_F(AppUpdaterTest, OneCheckAtATime) {
  // The 500 ms delay before the reply headers keeps the first check in flight while the second one
  // runs.
  server_.serve(std::string(MANIFEST_PATH), Reply{.status = 204, .head_delay = 500ms});
  shell::App handle = app();
  std::thread first([&] { check_now(handle); });
  // The server has seen the first check's request, so that check is now known to be under way.
  ASSERT_TRUE(testing::wait_until([&] { return !server_.requests().empty(); }, 5s));
  check_now(handle);  // returns at once: the first one is still checking
  EXPECT_TRUE(logs_.records(LOG_TARGET).empty());
  first.join();
  EXPECT_EQ(logs_.records(LOG_TARGET), std::vector<LogRecord>{info(UP_TO_DATE)});
  // Only the first check asked the server and logged anything.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AppUpdaterTest, RestartWithNothingWaiting) {
  // With nothing waiting, a restart is refused with this text and the shell is never relaunched.
  EXPECT_EQ(restart_to_update(app()).error(), "No app update is waiting.");
  EXPECT_FALSE(fake_->relaunched());
}

TEST_F(AppUpdaterTest, TheScheduleStartsOnce) {
  server_.serve(std::string(MANIFEST_PATH), Reply{.status = 204});
  shell::App handle = app();
  const Schedule schedule{.first_delay = 200ms, .interval = CHECK_INTERVAL};
  auto started = std::chrono::steady_clock::now();
  // The second spawn must add nothing; the single request observed after the extra 400 ms shows
  // that it did not start a second check.
  spawn_schedule(handle, schedule);
  spawn_schedule(handle, schedule);
  ASSERT_TRUE(testing::wait_until([&] { return !logs_.records(LOG_TARGET).empty(); }, 5s));
  // The first check waits at least the schedule's first delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(logs_.records(LOG_TARGET), std::vector<LogRecord>{info(UP_TO_DATE)});
}

}  // namespace
}  // namespace kestrune::app_updater
