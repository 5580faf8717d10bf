// The boot sequence, the switch to a pending bundle and the foreground check,
// with real engines on a port the kernel assigned (the sample engine, and one
// that exits at once), a loopback bundle server at the boot settings' address, a
// temporary home and the recording fake shell; a boot or switch ended part
// way runs in the launcher driver, a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <thread>

#include "api_bridge.h"
#include "build_constants.h"
#include "bundle_manager/store.h"
#include "context/context.h"
#include "shell/context.h"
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
#include "support/zip_builder.h"

namespace kestrune::startup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bundle_manager::Bundle;
using kestrune::testing::HttpServer;
using kestrune::testing::last_foreground_check;
using kestrune::testing::LogCapture;
using kestrune::testing::LogRecord;
using kestrune::testing::make_active;
using kestrune::testing::make_bundle;
using kestrune::testing::make_pending;
using kestrune::testing::read_file;
using kestrune::testing::Reply;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::set_last_foreground_check;
using kestrune::testing::wait_until;
using kestrune::testing::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using Level = log::Level;

const fs::path PACKAGE_DIR = KESTRUNE_PACKAGE_DIR;
const std::string SEED_VERSION = "1.0.0";  // engine/version

// The sample engine: healthy under whatever version it is started as.
std::string sample_engine() { return read_file(fs::path(KESTRUNE_SOURCE_DIR) / "engine" / "server.js"); }
// An engine that leaves a line in its log and exits before it listens.
const std::string BROKEN_ENGINE = "console.log('broken ' + process.env.KESTRUNE_BUNDLE_VERSION); process.exit(3);";

// Phase and message of a status, which reads well in a failure.
std::string line(std::string_view phase, std::string_view message) { return fmt::format("{} {}", phase, message); }

class StartupTest : public kestrune::testing::TempHomeTest {
 protected:
  void SetUp() override {
    api_bridge::Tuning tuning;
    tuning.port = engine_port_;
    api_bridge::set_tuning(tuning);
    reset();
  }
  void TearDown() override {
    api_bridge::stop();
    api_bridge::set_tuning({});
  }

  // A fresh fake shell with the application's context, a main window and an
  // empty resource directory; the flags and the stored time as at start.
  void reset() {
    auto context = context::generate_context(build::CONSTANTS);
    ASSERT_TRUE(context) << context.error();
    backend_ = std::make_shared<shell::FakeBackend>();
    backend_->runtime.context = std::make_shared<const shell::Context>(std::move(*context));
    backend_->add_window(shell::FakeWindow{.config = {.label = "main"}});
    backend_->set_resource_dir(resources_.path());
    app_ = shell::App(backend_);
    logs_.clear();
    BOOTING.store(false);
    CHECKING.store(false);
    set_last_foreground_check(std::nullopt);
  }

  // The data directory under the current HOME (a case of a table may set
  // its own).
  static fs::path data() { return bundle_manager::app_data_dir().value(); }

  std::optional<std::string> active_version() const {
    auto bundle = bundle_manager::installed_bundle();
    return bundle ? std::optional(bundle->version) : std::nullopt;
  }
  std::optional<std::string> pending_version() const {
    auto bundle = bundle_manager::pending_bundle();
    return bundle ? std::optional(bundle->version) : std::nullopt;
  }

  // The bundle server at the boot settings' address, offering `version` (the
  // sample engine, signed) and reporting it as an update.
  void serve_release(std::string_view version) {
    HttpServer& bundles = server();
    const std::string archive = kestrune::testing::build_zip({{.name = "server.js", .content = sample_engine()}});
    const std::string path = fmt::format("/archive/{}.zip", version);
    json::Value manifest = json::Value::object();
    manifest["version"] = version;
    manifest["url"] = bundles.url(path);
    manifest["sha256"] = kestrune::testing::sha256_hex(archive);
    manifest["signature"] = kestrune::testing::Signer::test_key().sign_hex(archive);
    manifest["size"] = archive.size();
    bundles.serve("/manifest.json", Reply{.body = json::to_compact(manifest)});
    bundles.serve(path, Reply{.body = archive});
    json::Value check = json::Value::object();
    check["update"] = true;
    check["version"] = version;
    bundles.serve("/update-check", Reply{.body = json::to_compact(check)});
  }
  HttpServer& server() { return server_; }

  // The statuses this test's boots published, as "phase message", with a
  // run of downloading statuses shown once.
  std::vector<std::string> statuses() const {
    std::vector<std::string> lines;
    for (const auto& emit : backend_->emits()) {
      if (emit.event != STATUS_EVENT) continue;
      std::string phase = emit.payload["phase"].get<std::string>();
      if (phase == "downloading") {
        if (lines.empty() || lines.back() != "downloading") lines.push_back("downloading");
        continue;
      }
      lines.push_back(line(phase, emit.payload["message"].get<std::string>()));
    }
    return lines;
  }
  std::vector<std::string> update_ready_payloads() const {
    std::vector<std::string> versions;
    for (const auto& emit : backend_->emits())
      if (emit.event == UPDATE_READY_EVENT) versions.push_back(json::to_compact(emit.payload));
    return versions;
  }
  std::vector<LogRecord> startup_records() const { return logs_.records(LOG_TARGET); }

  // start's text for an engine that exited like BROKEN_ENGINE as `version`.
  std::string broken_start_error(std::string_view version) const {
    fs::path log = data() / "logs" / "server.log";
    return fmt::format("Kestrune server exited during startup (exit status: 3).\n\nbroken {}\n\n(full log: {})",
                       version, log.string());
  }

  std::shared_ptr<shell::FakeBackend> backend_ = std::make_shared<shell::FakeBackend>();
  shell::App app_{backend_};
  // The bundle server, on a port of the system's choosing, with the key it
  // signs with; a test that serves nothing gets 404s.
  HttpServer server_;
  const Settings settings_{
      .bundles = {.server = server_.url(), .public_key_hex = kestrune::testing::Signer::test_key().public_key_hex()},
      .download_page = "https://example.test/download",
  };
  ScopedTempDir resources_;
  LogCapture logs_;
  // The supervisor's port for this test's engines, the launcher driver's too.
  const std::uint16_t engine_port_ = kestrune::testing::unused_port();
};

// ---- Boot -----------------------------------------------------------------------

TEST_F(StartupTest, FirstStartInstallsTheShippedSeedAndOpensTheEngine) {
  backend_->set_resource_dir(PACKAGE_DIR);
  BOOTING.store(true);  // as spawn_boot leaves it for the thread
  boot_thread(app_, settings_);

  EXPECT_THAT(statuses(), ElementsAre(line("starting", "Starting Kestrune…"),
                                      line("installing", "Preparing Kestrune " + SEED_VERSION + "…"),
                                      line("installing", "Verifying and installing…"),
                                      line("starting", "Starting Kestrune " + SEED_VERSION + "…"),
                                      line("ready", "Opening Kestrune…")));
  EXPECT_EQ(backend_->calls("window.navigate"),
            std::vector<std::string>{fmt::format("window.navigate main http://127.0.0.1:{}/", engine_port_)});
  EXPECT_EQ(active_version(), SEED_VERSION);
  EXPECT_TRUE(api_bridge::held_pid());
  EXPECT_FALSE(BOOTING.load());
  EXPECT_TRUE(last_foreground_check());
  // resource_dir's record once in the boot and once for the background update.
  const LogRecord resources{Level::Info, std::string(LOG_TARGET), "resource dir: " + PACKAGE_DIR.string()};
  EXPECT_THAT(startup_records(), ElementsAre(resources, resources));
}

TEST_F(StartupTest, DownloadsTheEngineWhenNothingIsInstalledOrShipped) {
  serve_release("2.0.0");
  BOOTING.store(true);
  boot_thread(app_, settings_);

  EXPECT_THAT(statuses(),
              ElementsAre(line("starting", "Starting Kestrune…"), line("checking", "Checking for updates…"),
                          "downloading", line("installing", "Verifying and installing…"),
                          line("starting", "Starting Kestrune 2.0.0…"), line("ready", "Opening Kestrune…")));
  EXPECT_THAT(startup_records(), ::testing::Contains(LogRecord{
                                     Level::Warn, std::string(LOG_TARGET),
                                     "no local bundle (no Kestrune engine installed); downloading before launch"}));
  EXPECT_EQ(active_version(), "2.0.0");
  EXPECT_TRUE(api_bridge::held_pid());
  // The background update found nothing newer: nothing is announced.
  EXPECT_THAT(update_ready_payloads(), ::testing::IsEmpty());
}

TEST_F(StartupTest, ABootThatCannotInstallAnythingEndsInTheErrorStatus) {
  spawn_boot(app_, settings_);
  ASSERT_TRUE(wait_until([] { return !BOOTING.load(); }, 30s));

  const LauncherStatus status = launcher_status();
  EXPECT_EQ(status.phase, Phase::Error);
  EXPECT_EQ(status.message, "Kestrune couldn't start");
  ASSERT_TRUE(status.detail);
  EXPECT_THAT(*status.detail, StartsWith("Couldn't download the Kestrune engine: "));
  EXPECT_THAT(startup_records(), ::testing::Contains(LogRecord{Level::Error, std::string(LOG_TARGET),
                                                               "startup failed: " + *status.detail}));
  EXPECT_TRUE(backend_->calls("window.navigate").empty());
  EXPECT_FALSE(last_foreground_check());
  EXPECT_FALSE(api_bridge::held_pid());
}

TEST_F(StartupTest, SpawnBootDuringABootOrSwitchDoesNothing) {
  BOOTING.store(true);
  spawn_boot(app_, settings_);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(backend_->emits().empty());
  EXPECT_TRUE(BOOTING.load());
}

// A pending bundle is switched to at boot, with rollback to the active one.
TEST_F(StartupTest, PendingBundleAtBoot) {
  struct Case {
    std::string name;
    bool pending_starts;
    bool previous_starts;
    // Expected afterwards.
    bool boot_succeeds;
    std::optional<std::string> active;
    std::optional<std::string> pending;
  };
  const Case cases[] = {
      {"pending starts", true, true, true, "2.0.0", std::nullopt},
      {"pending fails, previous runs", false, true, true, "1.0.0", "2.0.0"},
      {"pending fails, previous fails", false, false, false, "1.0.0", "2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::ScopedTempHome home;
    reset();
    make_active("1.0.0", c.previous_starts ? sample_engine() : BROKEN_ENGINE);
    make_pending("2.0.0", c.pending_starts ? sample_engine() : BROKEN_ENGINE);

    auto booted = boot(app_, settings_);
    std::vector<std::string> expected = {line("starting", "Starting Kestrune…"),
                                         line("starting", "Starting Kestrune 2.0.0…")};
    if (c.boot_succeeds) {
      ASSERT_TRUE(booted) << booted.error();
      expected.push_back(line("ready", "Opening Kestrune…"));
      EXPECT_TRUE(api_bridge::held_pid());
    } else {
      ASSERT_FALSE(booted);
      EXPECT_EQ(booted.error(), broken_start_error("1.0.0"));
      EXPECT_FALSE(api_bridge::held_pid());
    }
    EXPECT_EQ(statuses(), expected);
    EXPECT_EQ(active_version(), c.active);
    EXPECT_EQ(pending_version(), c.pending);
    std::vector<LogRecord> warnings;
    for (const auto& record : startup_records())
      if (record.level == Level::Warn) warnings.push_back(record);
    if (c.pending_starts) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_FALSE(fs::exists(data() / "bundles" / "v1.0.0"));  // pruned
    } else {
      EXPECT_THAT(warnings, ElementsAre(LogRecord{Level::Warn, std::string(LOG_TARGET),
                                                  "downloaded bundle v2.0.0 failed to start, staying on v1.0.0: " +
                                                      broken_start_error("2.0.0")}))
          << "(the log is the pending bundle's while its error is logged)";
    }
    api_bridge::stop();
  }
}

TEST_F(StartupTest, AMissingMainWindowFailsTheBootAfterReadyAndLeavesTheEngineRunning) {
  backend_->remove_window("main");
  make_active("1.0.0", sample_engine());
  BOOTING.store(true);
  boot_thread(app_, settings_);

  const auto all = statuses();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], line("ready", "Opening Kestrune…"));
  EXPECT_EQ(all.back(), line("error", "Kestrune couldn't start"));
  EXPECT_EQ(launcher_status().detail, "main window is not open");
  EXPECT_TRUE(api_bridge::held_pid());
  EXPECT_FALSE(last_foreground_check());
  EXPECT_FALSE(BOOTING.load());
}

TEST_F(StartupTest, WithoutAResourceDirectoryNoSeedIsConsidered) {
  backend_->fail_op("resource_dir", "no executable path");
  auto booted = boot(app_, settings_);
  ASSERT_FALSE(booted);
  EXPECT_THAT(booted.error(), StartsWith("Couldn't download the Kestrune engine: "));
  EXPECT_THAT(
      startup_records(),
      ElementsAre(LogRecord{Level::Warn, std::string(LOG_TARGET), "resource dir unavailable: no executable path"},
                  LogRecord{Level::Warn, std::string(LOG_TARGET),
                            "no local bundle (no Kestrune engine installed); downloading before launch"}));
}

TEST_F(StartupTest, TheBackgroundUpdateAfterABootAnnouncesThePendingBundle) {
  make_active("1.0.0", sample_engine());
  serve_release("2.0.0");
  BOOTING.store(true);
  boot_thread(app_, settings_);

  EXPECT_EQ(launcher_status().phase, Phase::Ready);
  EXPECT_EQ(active_version(), "1.0.0");
  EXPECT_EQ(pending_version(), "2.0.0");
  EXPECT_THAT(update_ready_payloads(), ElementsAre(R"({"version":"2.0.0"})"));
}

// ---- Switching to the pending bundle ----------------------------------------------

TEST_F(StartupTest, ApplyPendingUpdateIsRefusedDuringABootOrSwitch) {
  make_active("1.0.0", sample_engine());
  make_pending("2.0.0", sample_engine());
  BOOTING.store(true);
  auto applied = apply_pending_update(app_, settings_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Kestrune is busy. Try again in a moment.");
  EXPECT_TRUE(BOOTING.load());
  EXPECT_EQ(pending_version(), "2.0.0");
}

TEST_F(StartupTest, ApplyPendingUpdateWithNothingPendingChangesNothing) {
  make_active("1.0.0", sample_engine());
  ASSERT_TRUE(api_bridge::start(*bundle_manager::installed_bundle(), settings_.download_page));
  const auto pid = api_bridge::held_pid();
  const std::string active_before = read_file(data() / "active.json");

  auto applied = apply_pending_update(app_, settings_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "No update is ready to refresh.");
  EXPECT_FALSE(BOOTING.load());
  EXPECT_EQ(api_bridge::held_pid(), pid);
  EXPECT_EQ(read_file(data() / "active.json"), active_before);
  EXPECT_FALSE(fs::exists(data() / "pending.json"));
}

TEST_F(StartupTest, ApplyPendingUpdateSwitchesPrunesAndReloads) {
  make_active("1.0.0", sample_engine());
  make_pending("2.0.0", sample_engine());
  ASSERT_TRUE(api_bridge::start(*bundle_manager::installed_bundle(), settings_.download_page));

  auto applied = apply_pending_update(app_, settings_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(active_version(), "2.0.0");
  EXPECT_EQ(pending_version(), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "bundles" / "v1.0.0"));
  EXPECT_EQ(backend_->calls("window.eval"), std::vector<std::string>{"window.eval main window.location.reload()"});
  EXPECT_TRUE(api_bridge::held_pid());
  EXPECT_FALSE(BOOTING.load());
  // No status of its own.
  EXPECT_TRUE(statuses().empty());
}

TEST_F(StartupTest, ApplyPendingUpdateWithoutAMainWindowStillSwitches) {
  backend_->remove_window("main");
  make_active("1.0.0", sample_engine());
  make_pending("2.0.0", sample_engine());

  auto applied = apply_pending_update(app_, settings_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "main window is not open");
  EXPECT_EQ(active_version(), "2.0.0");
  EXPECT_TRUE(api_bridge::held_pid());
}

TEST_F(StartupTest, ApplyPendingUpdateRollsBackWhenTheNewBundleFails) {
  struct Case {
    std::string name;
    std::optional<std::string> previous;  // the previous bundle's server.js; none: nothing installed before
    bool restored;                        // the previous bundle runs again
  };
  const Case cases[] = {
      {"previous restored", sample_engine(), true},
      {"previous fails too", BROKEN_ENGINE, false},
      {"nothing before", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::ScopedTempHome home;
    reset();
    if (c.previous) make_active("1.0.0", *c.previous);
    make_pending("2.0.0", BROKEN_ENGINE);

    auto applied = apply_pending_update(app_, settings_);
    ASSERT_FALSE(applied);
    // The new bundle's start error alone, unless the previous one runs again.
    EXPECT_EQ(applied.error(),
              broken_start_error("2.0.0") + (c.restored ? "\n\nKestrune 1.0.0 is still running." : ""));
    EXPECT_EQ(api_bridge::held_pid().has_value(), c.restored);
    // Nothing names the new bundle as active before it has answered
    // healthy, so it stays pending for the next boot.
    EXPECT_EQ(active_version(), c.previous ? std::optional<std::string>("1.0.0") : std::nullopt);
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_FALSE(BOOTING.load());
    EXPECT_TRUE(backend_->calls("window.eval").empty());
    api_bridge::stop();
  }
}

// The new bundle answers healthy, but "active.json" cannot be written then
// (its engine puts a directory in the file's place as it starts), at boot
// and through the page command: the new bundle runs and the step succeeds,
// a warning tells why, and the files still name the previous bundle active
// and the new one pending, so the next start switches again.
TEST_F(StartupTest, AnActivePointerThatCannotBeWrittenLeavesTheNewBundleRunningAndPending) {
  const std::string blocks_the_pointer =
      "(() => {\n"
      "  const fs = require('fs'), home = process.env.KESTRUNE_HOME, marker = home + '/../block-active-write';\n"
      "  if (!fs.existsSync(marker)) return;\n"
      "  fs.unlinkSync(marker);\n"
      "  fs.renameSync(home + '/active.json', home + '/../active.json.aside');\n"
      "  fs.mkdirSync(home + '/active.json');\n"
      "})();\n";
  for (const bool page_command : {false, true}) {
    SCOPED_TRACE(page_command ? "page command" : "boot");
    kestrune::testing::ScopedTempHome home;
    reset();
    const Bundle previous = make_active("1.0.0", sample_engine());
    make_pending("2.0.0", blocks_the_pointer + sample_engine());
    write_file(data().parent_path() / "block-active-write", "");

    Status result;
    if (page_command) {
      ASSERT_TRUE(api_bridge::start(previous, settings_.download_page));
      result = apply_pending_update(app_, settings_);
    } else {
      result = boot(app_, settings_);
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_FALSE(fs::exists(data().parent_path() / "block-active-write")) << "the new engine did not start";
    EXPECT_TRUE(api_bridge::held_pid());
    EXPECT_EQ(backend_->calls(page_command ? "window.eval" : "window.navigate").size(), 1u);
    std::vector<LogRecord> warnings;
    for (const auto& record : startup_records())
      if (record.level == Level::Warn) warnings.push_back(record);
    EXPECT_THAT(warnings, ElementsAre(LogRecord{Level::Warn, std::string(LOG_TARGET),
                                                "bundle v2.0.0 runs but could not be recorded as active: Is a "
                                                "directory; the next start switches to it again"}));

    fs::remove(data() / "active.json");
    fs::rename(data().parent_path() / "active.json.aside", data() / "active.json");
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_TRUE(fs::exists(previous.path / "server.js")) << "the bundle named active was pruned";
    api_bridge::stop();

    ASSERT_TRUE(boot(app_, settings_));
    EXPECT_EQ(active_version(), "2.0.0");
    EXPECT_EQ(pending_version(), std::nullopt);
    EXPECT_FALSE(fs::exists(previous.path));
    api_bridge::stop();
  }
}

// A boot or a switch to a broken pending bundle, ended part way in a
// launcher process of its own; then the next start here. Whenever the end
// comes, the pointer files still name the previous bundle as active and the
// new one as pending, so the next start runs the previous bundle and keeps
// the new one pending for another try.
TEST_F(StartupTest, AnInterruptedSwitchLeavesThePreviousBundleActiveAndTheNewOnePending) {
  // Each engine start leaves its version in a file of the data directory.
  const std::string note_start =
      "require('fs').appendFileSync(process.env.KESTRUNE_HOME + '/engine-starts', "
      "process.env.KESTRUNE_BUNDLE_VERSION + '\\n');\n";
  const std::string hangs = note_start + "setInterval(() => {}, 1000);";  // never answers the health check
  const std::string exits = note_start + "process.exit(3);";
  struct Case {
    std::string name;
    bool switch_command;  // apply_pending_update after the boot, else the boot's own switch
    std::string next_engine;
    std::vector<std::string> starts;  // engine starts seen before the end comes
    std::chrono::milliseconds then;   // and how long after the last of them
    int signal;                       // SIGUSR1: Quit from the tray menu
  };
  const Case cases[] = {
      {"boot: killed as the new engine starts", false, hangs, {"2.0.0"}, 0ms, SIGKILL},
      {"boot: killed in the health wait", false, hangs, {"2.0.0"}, 500ms, SIGKILL},
      {"boot: SIGTERM in the health wait", false, hangs, {"2.0.0"}, 500ms, SIGTERM},
      {"boot: tray Quit in the health wait", false, hangs, {"2.0.0"}, 500ms, SIGUSR1},
      {"boot: killed as the previous engine starts again", false, exits, {"2.0.0", "1.0.0"}, 0ms, SIGKILL},
      {"switch: killed as the new engine starts", true, hangs, {"1.0.0", "2.0.0"}, 0ms, SIGKILL},
      {"switch: killed in the health wait", true, hangs, {"1.0.0", "2.0.0"}, 500ms, SIGKILL},
      {"switch: SIGTERM in the health wait", true, hangs, {"1.0.0", "2.0.0"}, 500ms, SIGTERM},
      {"switch: killed as the previous engine starts again", true, exits, {"1.0.0", "2.0.0", "1.0.0"}, 0ms, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::ScopedTempHome home;
    reset();
    const Bundle previous = make_active("1.0.0", note_start + sample_engine());
    // For the page command the new bundle lies outside "bundles", where the
    // driver's boot does not prune it before the driver makes it pending.
    Bundle next{.version = "2.0.0", .path = home.path() / "incoming" / "v2.0.0"};
    if (c.switch_command) write_file(next.path / "server.js", c.next_engine);
    else next = make_pending("2.0.0", c.next_engine);
    const fs::path starts_file = data() / "engine-starts";
    std::string expected_starts;
    for (const std::string& version : c.starts) expected_starts += version + "\n";
    {
      std::vector<std::string> argv = {LAUNCHER_DRIVER, "--bundle-server", server_.url(), "--engine-port",
                                       std::to_string(engine_port_)};
      if (c.switch_command) argv.insert(argv.end(), {"apply", next.version, next.path.string()});
      kestrune::testing::ChildProcess launcher({.argv = argv, .output = home.path() / "launcher.log"});
      ASSERT_TRUE(wait_until([&] { return fs::exists(starts_file) && read_file(starts_file) == expected_starts; }, 30s))
          << (fs::exists(starts_file) ? read_file(starts_file) : "no engine started");
      std::this_thread::sleep_for(c.then);
      ::kill(launcher.pid(), c.signal);
      ASSERT_TRUE(launcher.wait_for(20s)) << "the launcher did not end";
    }
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(pending_version(), "2.0.0");

    // Still broken at the next start, which now gets through quickly.
    write_file(next.path / "server.js", exits);
    fs::remove(starts_file);
    auto booted = boot(app_, settings_);
    ASSERT_TRUE(booted) << booted.error();
    EXPECT_EQ(read_file(starts_file), "2.0.0\n1.0.0\n");
    EXPECT_TRUE(api_bridge::held_pid());
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_TRUE(fs::exists(previous.path / "server.js"));
    api_bridge::stop();
  }
}

// ---- Foreground check ---------------------------------------------------------------

TEST_F(StartupTest, ForegroundCheckIsThrottledToOncePer300Seconds) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> since_last;  // none: no time stored
    bool passes;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, true},
      {"299.999 s", 299'999ms, false},
      {"exactly 300 s", 300s, true},
      {"an hour", 1h, true},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Clock::time_point> stored = c.since_last ? std::optional(now - *c.since_last) : std::nullopt;
    set_last_foreground_check(stored);
    check_on_foreground(app_, settings_, now);
    EXPECT_EQ(last_foreground_check(), c.passes ? std::optional(now) : stored);
    // Nothing is active, so the thread finds no update and ends.
    ASSERT_TRUE(wait_until([] { return !CHECKING.load(); }, 10s));
  }
  EXPECT_TRUE(startup_records().empty());
}

TEST_F(StartupTest, ForegroundCheckWaitsForABootAndForTheRunningCheck) {
  BOOTING.store(true);
  check_on_foreground(app_, settings_);
  EXPECT_FALSE(last_foreground_check()) << "the time is not stored during a boot";
  EXPECT_FALSE(CHECKING.load());

  BOOTING.store(false);
  CHECKING.store(true);  // a check still runs
  make_active("1.0.0", sample_engine());
  serve_release("2.0.0");
  const Clock::time_point now = Clock::now();
  check_on_foreground(app_, settings_, now);
  EXPECT_EQ(last_foreground_check(), now) << "the time is stored all the same";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server().requests().empty()) << "no second thread";
}

TEST_F(StartupTest, AFailedForegroundCheckLogsItsErrorAlone) {
  make_active("1.0.0", sample_engine());
  server().serve("/update-check", Reply{.status = 500});
  check_on_foreground(app_, settings_);
  ASSERT_TRUE(wait_until([] { return !CHECKING.load(); }, 10s));
  EXPECT_THAT(startup_records(), ElementsAre(LogRecord{Level::Warn, std::string(LOG_TARGET),
                                                       "update check HTTP 500 Internal Server Error"}));
}

TEST_F(StartupTest, AForegroundCheckThatFindsAnUpdateInstallsAndAnnouncesIt) {
  make_active("1.0.0", sample_engine());
  serve_release("2.0.0");
  check_on_foreground(app_, settings_);
  ASSERT_TRUE(wait_until([] { return !CHECKING.load(); }, 30s));

  EXPECT_THAT(
      startup_records(),
      ElementsAre(
          LogRecord{Level::Info, std::string(LOG_TARGET), "foreground check: a new release is out; downloading"},
          LogRecord{Level::Info, std::string(LOG_TARGET), "resource dir: " + resources_.path().string()}));
  EXPECT_EQ(pending_version(), "2.0.0");
  EXPECT_THAT(update_ready_payloads(), ElementsAre(R"({"version":"2.0.0"})"));
  // The check names the launcher's own version, from the application context.
  ASSERT_FALSE(server().requests().empty());
  EXPECT_EQ(server().requests().front().path, "/update-check");
  EXPECT_THAT(server().requests().front().query, ::testing::HasSubstr(std::string("app=") + KESTRUNE_VERSION));
}

}  // namespace
}  // namespace kestrune::startup
