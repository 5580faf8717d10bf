// The launcher's wiring into the shell: `run` on the recording fake, the
// page commands through the shell's permission check, and the window, run
// and second-instance handlers.
#include "lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "api_bridge.h"
#include "build_constants.h"
#include "bundle_manager/flows.h"
#include "bundle_manager/store.h"
#include "shell/fake.h"
#include "startup/boot.h"
#include "startup/status.h"
#include "startup/switch.h"
#include "support/bundles.h"
#include "support/foreground_check.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/signer.h"
#include "support/temp_home.h"

namespace kestrune::lib {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::last_foreground_check;
using kestrune::testing::LogCapture;
using kestrune::testing::LogRecord;
using kestrune::testing::set_last_foreground_check;
using kestrune::testing::wait_until;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr std::string_view LAUNCHER_PAGE_URL = "app://localhost/index.html";

class LibTest : public kestrune::testing::TempHomeTest {
 protected:
  // Runs the launcher on a fresh fake (whose loop runs the setup hook and
  // returns) and lets the first boot end: with nothing installed or shipped
  // and no bundle server it fails at once.
  void SetUp() override {
    api_bridge::Tuning tuning;
    tuning.port = engine_port_;
    api_bridge::set_tuning(tuning);
    startup::BOOTING.store(false);
    set_last_foreground_check(std::nullopt);
    run_event_loop(build::CONSTANTS);
    fake_ = shell::FakeBackend::last_default();
    ASSERT_TRUE(fake_);
    ASSERT_TRUE(wait_until([] { return !startup::BOOTING.load(); }, 30s));
    fake_->update_window("main", [](shell::FakeWindow& window) { window.inner_size = {1280, 840}; });
    fake_->clear_calls();
  }
  void TearDown() override {
    api_bridge::stop();
    api_bridge::set_tuning({});
  }

  Result<json::Value> call(const std::string& command) {
    return fake_->invoke_from_page("main", std::string(LAUNCHER_PAGE_URL), command);
  }
  fs::path geometry_file() const { return data_dir() / "window.json"; }

  // The sample engine, installed and running.
  void start_engine() {
    bundle_manager::Bundle bundle{.version = "1.0.0", .path = data_dir() / "bundles" / "v1.0.0"};
    kestrune::testing::write_file(bundle.path / "server.js",
                                  kestrune::testing::read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js"));
    ASSERT_TRUE(bundle_manager::set_active(bundle));
    ASSERT_TRUE(api_bridge::start(bundle, build::CONSTANTS.download_page));
  }

  const std::uint16_t engine_port_ = kestrune::testing::unused_port();
  std::shared_ptr<shell::FakeBackend> fake_;
  LogCapture logs_;
};

TEST_F(LibTest, RunRegistersTheFacilitiesInOrderThenSetsUpTrayWindowAndBoot) {
  // SetUp cleared the calls; run once more on a fresh fake to see them all.
  run_event_loop(build::CONSTANTS);
  auto fake = shell::FakeBackend::last_default();
  ASSERT_TRUE(wait_until([] { return !startup::BOOTING.load(); }, 30s));
  const auto calls = fake->calls();
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"log_backend", "notifications", "updater", "single_instance", "start", "run"}));
  const auto tray = std::find(calls.begin(), calls.end(), "build_tray kestrune-tray");
  const auto window = std::find(calls.begin(), calls.end(), "build_window main");
  ASSERT_NE(tray, calls.end());
  ASSERT_NE(window, calls.end());
  EXPECT_LT(tray, window) << "the tray icon comes first";
  EXPECT_EQ(fake->window("main")->config.url,
            (shell::WebviewUrl{.kind = shell::WebviewUrl::Kind::App, .value = "index.html"}));
  // The boot ran: its first status was published.
  EXPECT_FALSE(fake->calls("emit").empty());
  EXPECT_EQ(fake->calls("emit").front().rfind("emit launcher://status ", 0), 0u);
}

TEST_F(LibTest, PageCommandsAnswerWithTheirOperationsResults) {
  struct Case {
    std::string command;
    Result<json::Value> expected;
  };
  const Case cases[] = {
      {"launcher_status", startup::to_json(startup::launcher_status())},
      {"pending_update", json::Value(nullptr)},
      {"app_update_ready", json::Value(nullptr)},
      // The launcher asks the build's bundle server.
      {"ota_status", bundle_manager::ota_status({.server = std::string(build::CONSTANTS.bundle_server)})},
      {"apply_pending_update", fail("No update is ready to refresh.")},
      {"restart_to_update", fail("No app update is waiting.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command), c.expected);
  }
  EXPECT_FALSE(fake_->relaunched());
}

TEST_F(LibTest, LauncherRetryStartsAnotherBootUnlessOneRuns) {
  const std::uint64_t before = startup::launcher_status().seq;
  EXPECT_EQ(call("launcher_retry"), json::Value(nullptr));
  ASSERT_TRUE(wait_until([] { return !startup::BOOTING.load(); }, 30s));
  EXPECT_GT(startup::launcher_status().seq, before);
  EXPECT_EQ(startup::launcher_status().phase, startup::Phase::Error);

  startup::BOOTING.store(true);  // a boot or switch runs
  const std::uint64_t during = startup::launcher_status().seq;
  EXPECT_EQ(call("launcher_retry"), json::Value(nullptr));
  EXPECT_EQ(call("apply_pending_update"), Result<json::Value>(fail("Kestrune is busy. Try again in a moment.")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(startup::launcher_status().seq, during);
  startup::BOOTING.store(false);
}

TEST_F(LibTest, OnlyTheSevenExactNamesAreDispatched) {
  for (std::string name :
       {"Launcher_status", "launcher-status", "LAUNCHER_STATUS", "launcher_status ", "", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        invoke_handler(shell::Invoke{.command = name, .app = shell::App(fake_)}, startup_settings(build::CONSTANTS)),
        std::nullopt);
  }
}

TEST_F(LibTest, ClosingTheMainWindowSavesItsGeometryAndHidesIt) {
  fake_->add_window(shell::FakeWindow{.config = {.label = "other"}, .inner_size = {1280, 840}});
  shell::WindowEvent other =
      fake_->fire_window_event("other", shell::WindowEvent{.kind = shell::WindowEventKind::CloseRequested});
  EXPECT_FALSE(other.close_prevented);
  EXPECT_FALSE(fs::exists(geometry_file()));

  shell::WindowEvent main =
      fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::CloseRequested});
  EXPECT_TRUE(main.close_prevented);
  EXPECT_TRUE(fs::exists(geometry_file())) << "written before the handler returns";
  EXPECT_EQ(fake_->calls("window.hide"), std::vector<std::string>{"window.hide main"});
  EXPECT_TRUE(fake_->window("main"));

  fake_->fire_run_event(shell::RunEvent{.kind = shell::RunEventKind::Reopen});
  EXPECT_TRUE(fake_->window("main")->visible);
}

TEST_F(LibTest, WithoutATrayHostClosingTheMainWindowQuitsAsTheTraysQuitDoes) {
  // A hidden window could not be brought back: there is no icon to click.
  start_engine();
  fake_->update_tray("kestrune-tray", [](shell::FakeTray& tray) { tray.embedded = false; });
  shell::WindowEvent main =
      fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::CloseRequested});
  EXPECT_TRUE(main.close_prevented) << "the window stays until the loop ends";
  EXPECT_EQ(fake_->exit_code(), 0);
  EXPECT_TRUE(fake_->calls("window.hide").empty());
  EXPECT_TRUE(fs::exists(geometry_file()));
  EXPECT_FALSE(api_bridge::held_pid());
}

TEST_F(LibTest, ClosingTheMainWindowHidesItWhenTheTrayCannotBeAsked) {
  fake_->fail_op("tray.is_embedded", "event loop is not running");
  EXPECT_TRUE(fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::CloseRequested})
                  .close_prevented);
  EXPECT_EQ(fake_->calls("window.hide"), std::vector<std::string>{"window.hide main"});
  EXPECT_EQ(fake_->exit_code(), std::nullopt);
}

TEST_F(LibTest, MovingTheMainWindowSavesItsGeometryLater) {
  fake_->add_window(shell::FakeWindow{.config = {.label = "other"}, .inner_size = {1280, 840}});
  fake_->fire_window_event("other", shell::WindowEvent{.kind = shell::WindowEventKind::Moved});
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(geometry_file()));

  fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::Moved});
  EXPECT_FALSE(fs::exists(geometry_file()));
  EXPECT_TRUE(wait_until([&] { return fs::exists(geometry_file()); }, 5s));
}

TEST_F(LibTest, OnlyFocusGainedOnTheMainWindowRunsTheForegroundCheck) {
  fake_->add_window(shell::FakeWindow{.config = {.label = "other"}});
  fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::Focused, .focused = false});
  fake_->fire_window_event("other", shell::WindowEvent{.kind = shell::WindowEventKind::Focused, .focused = true});
  EXPECT_FALSE(last_foreground_check());

  fake_->fire_window_event("main", shell::WindowEvent{.kind = shell::WindowEventKind::Focused, .focused = true});
  EXPECT_TRUE(last_foreground_check());
  EXPECT_TRUE(wait_until([] { return !startup::CHECKING.load(); }, 10s));
}

TEST_F(LibTest, QuitSavesTheGeometryAndStopsTheEngine) {
  start_engine();
  fake_->exit(0);  // the tray's Quit: exit requested, then exit
  EXPECT_TRUE(fs::exists(geometry_file()));
  EXPECT_FALSE(api_bridge::held_pid());
  EXPECT_FALSE(kestrune::testing::wait_for_listener(engine_port_, 200ms));
}

TEST_F(LibTest, TheMenusQuitDeliversOnlyTheExitAndSavesNothing) {
  start_engine();
  fake_->fire_run_event(shell::RunEvent{.kind = shell::RunEventKind::Exit, .code = 0});
  EXPECT_FALSE(fs::exists(geometry_file()));
  EXPECT_FALSE(api_bridge::held_pid());
}

TEST_F(LibTest, ASecondLaunchShowsTheMainWindow) {
  ASSERT_TRUE(shell::App(fake_).get_window("main")->hide());
  fake_->clear_calls();
  fake_->fire_second_instance({"Kestrune", "--anything"}, "/somewhere");
  EXPECT_THAT(logs_.records(LOG_TARGET),
              ElementsAre(LogRecord{log::Level::Info, std::string(LOG_TARGET),
                                    "second Kestrune instance requested; focusing existing window"}));
  EXPECT_TRUE(fake_->window("main")->visible);
  // The window is shown by work queued for the main thread (the fake runs it
  // at once): the listener that calls the handler never waits for that
  // thread, which a switch may hold for half a minute.
  std::vector<std::string> calls = fake_->calls();
  EXPECT_THAT(calls, Contains("window.show main"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "post");
}

TEST(LibSettings, EachBuildValueReachesItsOwnSetting) {
  // Values of no build, all different, so a value in the wrong place shows.
  const build::Constants constants{.bundle_server = "https://bundles.example",
                                   .bundle_public_key_hex = "ab",
                                   .release_endpoint = "https://releases.example/updater/latest.json",
                                   .release_public_key = "cmVsZWFzZQ==",
                                   .download_page = "https://example.test/download"};
  const startup::Settings settings = startup_settings(constants);
  EXPECT_EQ(settings.bundles.server, "https://bundles.example");
  EXPECT_EQ(settings.bundles.public_key_hex, "ab");
  EXPECT_EQ(settings.download_page, "https://example.test/download");
}

// The launcher's entry, whole, in a process of its own (the fake shell's loop
// runs until the test quits it): quit in the middle of a background download
// while the boot thread still works.
class LibProcessTest : public kestrune::testing::TempHomeTest {};

TEST_F(LibProcessTest, QuitEndsTheProcessWithoutStaticTeardownWhileADownloadRuns) {
  kestrune::testing::make_active("1.0.0",
                                 kestrune::testing::read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js"));
  // The launcher's bundle server offers 2.0.0, whose archive stalls after
  // its first bytes.
  kestrune::testing::HttpServer bundles;
  const std::string archive = kestrune::testing::pattern(1 << 20);
  json::Value manifest = json::Value::object();
  manifest["version"] = "2.0.0";
  manifest["url"] = bundles.url("/archive.zip");
  manifest["sha256"] = kestrune::testing::sha256_hex(archive);
  manifest["signature"] = kestrune::testing::Signer::test_key().sign_hex(archive);
  manifest["size"] = archive.size();
  bundles.serve("/manifest.json", kestrune::testing::Reply{.body = json::to_compact(manifest)});
  bundles.serve("/update-check", kestrune::testing::Reply{.body = R"({"update":true,"version":"2.0.0"})"});
  bundles.serve("/archive.zip", kestrune::testing::Reply{.body = archive, .pause_after = 4096, .pause_for = 60s});

  kestrune::testing::ScopedTempDir out;
  const fs::path output = out.path() / "launcher.out";
  const std::uint16_t engine_port = kestrune::testing::unused_port();
  kestrune::testing::ChildProcess launcher(
      {.argv = {LAUNCHER_DRIVER, "--bundle-server", bundles.url(), "--engine-port", std::to_string(engine_port)},
       .output = output});
  auto downloading = [&] {
    for (const auto& request : bundles.requests())
      if (request.path == "/archive.zip") return true;
    return false;
  };
  ASSERT_TRUE(wait_until(downloading, 60s)) << kestrune::testing::read_file(output);
  std::this_thread::sleep_for(200ms);  // the first bytes arrive; the rest is held back
  // The background download follows a boot that started the engine, on the
  // port the driver was given.
  ASSERT_TRUE(kestrune::testing::wait_for_listener(engine_port, 1s)) << kestrune::testing::read_file(output);

  ::kill(launcher.pid(), SIGUSR1);  // the tray's Quit
  std::optional<int> status = launcher.wait_for(30s);
  const std::string text = kestrune::testing::read_file(output);
  ASSERT_TRUE(status) << text;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("static teardown ran")));
  // Under the sanitizers, whatever they find ends up here.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Sanitizer")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("runtime error")));
  EXPECT_FALSE(kestrune::testing::wait_for_listener(engine_port, 200ms)) << "the engine was stopped";
}

}  // namespace
}  // namespace kestrune::lib
