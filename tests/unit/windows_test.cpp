/*
 * Tests the main window's opening, the geometry file's reading and writing, the pulling of a saved
 * position onto a monitor, debounced saving, and show, reload and navigate. All of these run
 * against a fake shell backend that records calls and can be told to fail named operations. The
 * fixture adds windows straight into the fake and reads back the data directory's `window.json`. A
 * save attempt is counted by its `window.scale_factor` call. A waiting debounced save is detected
 * by the extra owner it keeps on the backend. The global `RESTORING` flag and the `SAVE_GEN`
 * counter are inspected directly to check how saving and restoring interact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "shell/fake.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "windows.h"

namespace kestrune::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The file as the program writes it for 1280 x 840 at (320, 120).
constexpr std::string_view WRITTEN =
    "{\n  \"width\": 1280.0,\n  \"height\": 840.0,\n  \"x\": 320.0,\n  \"y\": 120.0\n}\n";
// The same geometry as `WRITTEN`, so a written file can be compared both as text and as loaded
// values.
constexpr WindowGeometry WRITTEN_GEOMETRY{1280, 840, 320, 120};

// Short enough that tests using it don't wait long for the deadline to pass.
constexpr auto SHORT_DEBOUNCE = 100ms;

struct WindowsTest : testing::TempHomeTest {
  std::shared_ptr<shell::FakeBackend> fake = std::make_shared<shell::FakeBackend>();
  shell::App app{fake};
  testing::LogCapture logs;

  // The geometry file the code under test reads and writes, inside the test's own data directory.
  fs::path geometry_file() const { return data_dir() / "window.json"; }
  void save_file(std::string_view text) const { testing::write_file(geometry_file(), text); }

  // A main window that exists without going through open_main_window.
  void add_main(shell::PhysicalSize size, shell::PhysicalPosition position = {}, double scale = 1, bool visible = true,
                bool minimized = false) {
    // Adding a window under a label already present replaces it, so tests call this again to reset
    // the window's state.
    fake->add_window(shell::FakeWindow{.config = {.label = "main"},
                                       .visible = visible,
                                       .minimized = minimized,
                                       .scale_factor = scale,
                                       .inner_size = size,
                                       .outer_position = position});
  }
  shell::Window main() const { return shell::Window(fake, "main"); }
  // Each save attempt reads the window's scale factor, so these calls count attempts, including
  // ones that stop early.
  std::size_t saves_attempted() const { return fake->calls("window.scale_factor").size(); }
  // A waiting save request holds a copy of the app: the backend has one owner
  // more than `owners` until the debouncer has saved or dropped it.
  void wait_for_debouncer_to_let_go(long owners) const {
    ASSERT_TRUE(testing::wait_until([&] { return fake.use_count() == owners; }, 10s)) << fake.use_count() << " owners";
  }
  // Linux-specific: each entry of `/proc/self/task` is one thread of this process.
  static std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }
};

// With no geometry file the window gets the fixed default size and no position, and no restore
// calls follow the build.
TEST_F(WindowsTest, FirstStartOpensDefaultSizeCentredWithTheFixedSettings) {
  ASSERT_TRUE(open_main_window(app, launcher_page()));

  auto window = fake->window("main");
  ASSERT_TRUE(window);
  const shell::WindowConfig& config = window->config;
  EXPECT_EQ(config.title, "Kestrune");
  EXPECT_EQ(window->url, "app://localhost/index.html");
  EXPECT_EQ(config.inner_size, (shell::LogicalSize{1280, 840}));
  EXPECT_EQ(config.min_inner_size, (shell::LogicalSize{960, 640}));
  EXPECT_FALSE(config.position);  // centred by the shell
  EXPECT_TRUE(config.resizable && config.decorations && config.visible && config.focused);
  EXPECT_TRUE(config.overlay_title_bar && config.hidden_title && config.accept_first_mouse);
  EXPECT_EQ(config.traffic_light_position, (shell::LogicalPosition{14, 21}));
  // Nothing to restore: built, shown, focused.
  EXPECT_THAT(fake->calls(), ElementsAre("build_window main", "window.show main", "window.focus main"));
}

// The saved size 500 x 300 is below the minimum, so it is raised to 960 x 640. The loaded x of
// 3000 is used as-is for the build and only then pulled back to 960 against the monitors the fake
// lists.
TEST_F(WindowsTest, OpenWithSavedGeometryBuildsAtItThenPullsItOnScreen) {
  save_file(R"({"width": 500, "height": 300, "x": 3000, "y": 100})");
  ASSERT_TRUE(open_main_window(app, launcher_page()));

  const shell::WindowConfig config = fake->window("main")->config;
  EXPECT_EQ(config.inner_size, (shell::LogicalSize{960, 640}));
  EXPECT_EQ(config.position, (shell::LogicalPosition{3000, 100}));  // as loaded, unclamped
  EXPECT_THAT(fake->calls(), ElementsAre("build_window main", "window.set_size main 960x640", "monitors",
                                         "window.set_position main 960,100", "window.show main", "window.focus main"));
  // The restoring flag is set only during the restore and cleared by the time open returns.
  EXPECT_FALSE(RESTORING.load());
}

// A second open with a different page makes no calls and keeps the first page.
TEST_F(WindowsTest, OpenLeavesAnExistingWindowAlone) {
  ASSERT_TRUE(open_main_window(app, launcher_page()));
  fake->clear_calls();
  EXPECT_TRUE(open_main_window(app, {.kind = shell::WebviewUrl::Kind::External, .value = "http://127.0.0.1:1/"}));
  EXPECT_THAT(fake->calls(), IsEmpty());
  EXPECT_EQ(fake->window("main")->url, "app://localhost/index.html");
}

TEST_F(WindowsTest, OpenFailsWithTheShellsText) {
  fake->fail_op("build_window", "no display");
  // The shell's text gets the `create main window: ` prefix.
  EXPECT_EQ(open_main_window(app, launcher_page()).error(), "create main window: no display");
}

// Whole numbers, exponents, any key order and ignored extra keys are accepted. A missing, repeated
// or non-number field, trailing text, a wrong array length, a non-finite number, too deep nesting
// or an oversized file gives no geometry.
TEST_F(WindowsTest, LoadReadsEveryAcceptedFormAndRejectsUnusableFiles) {
  const WindowGeometry other{1000.5, 700, -20, 0.25};
  // 20,000 nested brackets inside a key that is otherwise ignored; nesting past the reader's limit
  // rejects the whole file.
  const std::string deep_extra = R"({"width": 1280, "height": 840, "x": 320, "y": 120, "extra": )" +
                                 std::string(20'000, '[') + "1" + std::string(20'000, ']') + "}";
  // The same depth wrapped around a valid four-number array.
  const std::string deep_array = std::string(20'000, '[') + "1280, 840, 320, 120" + std::string(20'000, ']');
  // Valid, but past the reader's limit for a small file of ours.
  const std::string over_a_mebibyte = std::string(WRITTEN) + std::string(std::size_t{1} << 20, ' ');
  struct Case {
    const char* name;
    std::optional<std::string_view> text;  // none: no file
    std::optional<WindowGeometry> expected;
  };
  // `width` given twice is rejected, but a repeated extra key is not. Sizes below 960 x 640 are
  // raised per axis: 500 becomes 960, and a height of 900 is kept. `1e400` overflows to infinity
  // and is rejected.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"as written", WRITTEN, WRITTEN_GEOMETRY},
      {"whole numbers, other order, extra keys", R"({"y": 120, "extra": [1], "x": 320, "height": 840, "width": 1280})",
       WRITTEN_GEOMETRY},
      {"exponents", R"({"width": 1.28e3, "height": 8.4E2, "x": 3.2e+2, "y": 1200e-1})", WRITTEN_GEOMETRY},
      {"fractions and negatives", R"({"width": 1000.5, "height": 700, "x": -20, "y": 0.25})", other},
      {"array of four", "[1280, 840, 320, 120]", WRITTEN_GEOMETRY},
      {"small size raised per axis", R"({"width": 500, "height": 900, "x": 0, "y": 0})",
       WindowGeometry{960, 900, 0, 0}},
      {"white space after", "{\"width\":1280,\"height\":840,\"x\":320,\"y\":120}  \n\t", WRITTEN_GEOMETRY},
      {"missing y", R"({"width": 1280, "height": 840, "x": 320})", std::nullopt},
      {"width twice", R"({"width": 1280, "height": 840, "x": 320, "y": 120, "width": 1000})", std::nullopt},
      {"x as a string", R"({"width": 1280, "height": 840, "x": "320", "y": 120})", std::nullopt},
      {"null value", R"({"width": 1280, "height": 840, "x": null, "y": 120})", std::nullopt},
      {"text after the brace", std::string_view(R"({"width": 1280, "height": 840, "x": 320, "y": 120} x)"),
       std::nullopt},
      {"empty", "", std::nullopt},
      {"array of three", "[1280, 840, 320]", std::nullopt},
      {"array of five", "[1280, 840, 320, 120, 1]", std::nullopt},
      {"array with a string", R"([1280, 840, "320", 120])", std::nullopt},
      {"not finite", R"({"width": 1e400, "height": 840, "x": 320, "y": 120})", std::nullopt},
      {"a number", "1280", std::nullopt},
      {"extra keys repeated",
       R"({"extra": 1, "width": 1280, "height": 840, "x": 320, "y": 120, "extra": {"a": 1, "a": 2}})",
       WRITTEN_GEOMETRY},
      {"nested past the limit in an extra key", deep_extra, std::nullopt},
      {"nested past the limit around the array", deep_array, std::nullopt},
      {"larger than 1 MiB", over_a_mebibyte, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Errors are ignored so that removing an absent file is harmless, and the "no file" case
    // really has none.
    fs::remove(geometry_file(), ec);
    if (c.text) save_file(*c.text);
    EXPECT_EQ(load_window_geometry(), c.expected);
  }
}

// The monitor overlapping the saved rectangle most is picked. Its work area is turned into logical
// pixels by dividing by its scale, and the position is moved the least distance that keeps the
// window inside. For example, 1000 wide at x 3000 on a 1920 area gives 1920 - 1000 = 920. 700 high
// at y 2000 on 1080 gives 380. A window 2500 wide cannot fit, so it goes to the left edge.
TEST_F(WindowsTest, ApplyPullsTheSavedRectangleIntoTheMonitorItOverlapsMost) {
  using M = shell::Monitor;
  const M full_hd{.work_area_position = {0, 0}, .work_area_size = {1920, 1080}, .scale_factor = 1};
  struct Case {
    const char* name;
    std::vector<M> monitors;
    WindowGeometry saved;
    shell::LogicalPosition expected;
  };
  // For equal overlap, x 500 to 1500 overlaps both monitors by 500 x 700, and the first is kept.
  // At x 600 the second overlaps by 600 against 400 and wins. With the scale-0 monitor skipped,
  // the other one is used even though the window does not overlap it.
  const Case cases[] = {
      {"fully inside stays exactly", {full_hd}, {1000, 700, 100.5, 200.25}, {100.5, 200.25}},
      {"right of it: against the right edge", {full_hd}, {1000, 700, 3000, 100}, {920, 100}},
      {"left of it: against the left edge", {full_hd}, {1000, 700, -2500, 100}, {0, 100}},
      {"wider than it: left edge", {full_hd}, {2500, 700, 300, 100}, {0, 100}},
      {"above the top: moved down", {full_hd}, {1000, 700, 100, -50}, {100, 0}},
      {"below it: against the bottom", {full_hd}, {1000, 700, 100, 2000}, {100, 380}},
      {"scale 2: work area in logical pixels",
       {M{.work_area_position = {0, 0}, .work_area_size = {3840, 2160}, .scale_factor = 2}},
       {1000, 700, 3000, 100},
       {920, 100}},
      {"equal overlap: the first listed wins",
       {M{.work_area_position = {0, 0}, .work_area_size = {1000, 1000}},
        M{.work_area_position = {1000, 100}, .work_area_size = {1000, 1000}}},
       {1000, 700, 500, 100},
       {0, 100}},
      {"larger overlap on the second",
       {M{.work_area_position = {0, 0}, .work_area_size = {1000, 1000}},
        M{.work_area_position = {1000, 100}, .work_area_size = {1000, 1000}}},
       {1000, 700, 600, 100},
       {1000, 100}},
      {"a monitor with scale 0 is skipped",
       {M{.work_area_position = {0, 0}, .work_area_size = {1920, 1080}, .scale_factor = 0},
        M{.work_area_position = {2000, 0}, .work_area_size = {1920, 1080}}},
       {1000, 700, 100, 100},
       {2000, 100}},
      {"every scale 0 or less: as loaded",
       {M{.work_area_size = {1920, 1080}, .scale_factor = 0}, M{.work_area_size = {1920, 1080}, .scale_factor = -1}},
       {1000, 700, 5000, -300},
       {5000, -300}},
      {"no monitors: as loaded", {}, {1000, 700, 5000, -300}, {5000, -300}},
  };
  // One window for every case; only the saved file and the monitor list change between cases.
  add_main({1000, 700});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubled braces write literal braces around the formatted fields.
    save_file(fmt::format(R"({{"width": {}, "height": {}, "x": {}, "y": {}}})", c.saved.width, c.saved.height,
                          c.saved.x, c.saved.y));
    fake->set_monitors(c.monitors);
    fake->clear_calls();
    apply_saved_geometry(main());
    // The saved size is applied unchanged in every case; only the position depends on the
    // monitors.
    EXPECT_THAT(fake->calls("window.set_size"),
                ElementsAre(fmt::format("window.set_size main {}x{}", c.saved.width, c.saved.height)));
    EXPECT_THAT(fake->calls("window.set_position"),
                ElementsAre(fmt::format("window.set_position main {},{}", c.expected.x, c.expected.y)));
    EXPECT_FALSE(RESTORING.load());
  }
}

// A failed monitor listing keeps the loaded position, and a failed resize does not stop the move
// or leave the restoring flag set.
TEST_F(WindowsTest, ApplyKeepsTheLoadedPositionWhenMonitorsCannotBeListedAndIgnoresShellFailures) {
  add_main({1000, 700});
  save_file(R"({"width": 1000, "height": 700, "x": 5000, "y": 10})");
  fake->fail_op("monitors", "no display");
  fake->fail_op("window.set_size", "gone");
  apply_saved_geometry(main());
  EXPECT_THAT(fake->calls("window.set_position"), ElementsAre("window.set_position main 5000,10"));
  EXPECT_FALSE(RESTORING.load());
}

TEST_F(WindowsTest, ApplyWithoutSavedGeometryChangesNothing) {
  add_main({1000, 700});
  apply_saved_geometry(main());
  // Without a file, not even the monitors are asked for.
  EXPECT_THAT(fake->calls(), IsEmpty());
}

// The physical size and position are divided by the scale, so 2560 x 1680 at (100, -40) with scale
// 2 gives 1280 x 840 at (50, -20). Sizes from 959 x 639 logical pixels are usable; 1917 / 2 =
// 958.5 is not. A scale that is zero, negative or NaN gives no geometry.
TEST_F(WindowsTest, ReadGeometryNeedsAPositiveScaleAndAUsableSize) {
  struct Case {
    const char* name;
    double scale;
    shell::PhysicalSize size;
    std::optional<WindowGeometry> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"exactly 959 x 639 is usable", 1, {959, 639}, WindowGeometry{959, 639, 100, -40}},
      {"scale 2 gives logical pixels", 2, {2560, 1680}, WindowGeometry{1280, 840, 50, -20}},
      {"958.5 wide is not", 2, {1917, 1400}, std::nullopt},
      {"638 high is not", 1, {1280, 638}, std::nullopt},
      {"scale 0", 0, {1280, 840}, std::nullopt},
      {"negative scale", -1, {1280, 840}, std::nullopt},
      {"NaN scale", nan, {1280, 840}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-added each case with the same physical position (100, -40), so only the scale and size
    // vary.
    add_main(c.size, {100, -40}, c.scale);
    EXPECT_EQ(read_geometry(main()), c.expected);
  }
  add_main({1280, 840});
  // A failure in any of the three reads gives no geometry.
  for (const char* op : {"window.scale_factor", "window.inner_size", "window.outer_position"}) {
    SCOPED_TRACE(op);
    fake->fail_op(op, "gone");
    EXPECT_EQ(read_geometry(main()), std::nullopt);
    fake->clear_failures();
  }
}

TEST_F(WindowsTest, SaveWritesTheWholeRecordPrettyPrinted) {
  // Physical 2560 x 1680 at (640, 240) with scale 2 is logical 1280 x 840 at (320, 120), exactly
  // what `WRITTEN` holds.
  add_main({2560, 1680}, {640, 240}, 2);
  save_main_window_geometry(app);
  EXPECT_EQ(testing::read_file(geometry_file()), WRITTEN);
  EXPECT_EQ(load_window_geometry(), WRITTEN_GEOMETRY);
  // Only the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// An unusable live size is not a failure: the old file stays and nothing is logged.
TEST_F(WindowsTest, SaveOfAnUnusableLiveSizeKeepsThePreviousFile) {
  save_file(WRITTEN);
  add_main({1917, 1400}, {0, 0}, 2);  // 958.5 x 700
  save_main_window_geometry(app);
  EXPECT_EQ(testing::read_file(geometry_file()), WRITTEN);
  EXPECT_THAT(logs.records(), IsEmpty());
}

TEST_F(WindowsTest, SaveWithoutAWindowWritesNothing) {
  save_main_window_geometry(app);
  EXPECT_FALSE(fs::exists(geometry_file()));
}

// Each failure is logged as a warning under `kestrune_lib::windows`, with the failed step in the
// text where there is one.
TEST_F(WindowsTest, SaveFailuresAreLoggedWithTheFailedStep) {
  add_main({1280, 840});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      // The data directory's parent is a file.
      {"data dir cannot be created", [&] { testing::write_file(data_dir().parent_path(), "x"); },
       "failed to save window geometry: create data dir: Not a directory"},
      // The file's place is taken by a directory: only the OS's text.
      {"file cannot be replaced", [&] { fs::create_directories(geometry_file()); },
       "failed to save window geometry: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes what the previous case created under `home()/.local`, so each case starts from a
    // clean data directory.
    fs::remove_all(home() / ".local", ec);
    logs.clear();
    c.arrange();
    save_main_window_geometry(app);
    EXPECT_THAT(logs.records(), ElementsAre(testing::LogRecord{log::Level::Warn, "kestrune_lib::windows", c.expected}));
  }
  // The failed replacement left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// Four threads saving 25 times each at once must never leave a partial or merged record, or a
// stray temporary file.
TEST_F(WindowsTest, ConcurrentSavesAlwaysLeaveOneCompleteRecord) {
  add_main({1280, 840}, {320, 120});
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) save_main_window_geometry(app);
    });
  for (std::thread& saver : savers) saver.join();
  EXPECT_EQ(testing::read_file(geometry_file()), WRITTEN);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

// Two hundred requests in a row must add at most one waiting thread, write nothing at first, and
// then save exactly once after the wait.
TEST_F(WindowsTest, BurstsOfScheduledSavesShareOneWaitingThreadAndEachWritesOnceAfterTheQuiet) {
  add_main({1280, 840}, {320, 120});
  // The debouncer's thread may already run from an earlier test: at most
  // one more thread, whatever the number of requests.
  const std::size_t threads_before = thread_count();
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    fs::remove(geometry_file());
    fake->clear_calls();
    // `SAVE_DEBOUNCE` is the delay the program itself uses.
    for (int i = 0; i < 200; ++i) schedule_save_main_window_geometry(app, SAVE_DEBOUNCE);
    EXPECT_LE(thread_count(), threads_before + 1);
    EXPECT_FALSE(fs::exists(geometry_file()));
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(geometry_file()); }, 10s));
    EXPECT_EQ(saves_attempted(), 1u);
    EXPECT_EQ(testing::read_file(geometry_file()), WRITTEN);
  }
  EXPECT_LE(thread_count(), threads_before + 1);
}

// Each request restarts the wait with its own delay, so only the last deadline counts.
TEST_F(WindowsTest, ARequestDuringTheQuietPushesTheSaveBack) {
  add_main({1280, 840}, {320, 120});
  schedule_save_main_window_geometry(app, SHORT_DEBOUNCE);
  // A later request with a longer wait replaces the first one: nothing is
  // written at the first deadline, so the file is seen only after the second.
  const auto later = std::chrono::steady_clock::now();
  schedule_save_main_window_geometry(app, 1500ms);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(geometry_file()); }, 10s));
  // Measured from the second request, the save cannot come before its 1500 ms wait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - later, 1500ms);
  EXPECT_EQ(saves_attempted(), 1u);
}

// A direct save, as on a close request, also drops the waiting scheduled save, so only one attempt
// is recorded.
TEST_F(WindowsTest, ADirectSaveCancelsTheWaitingScheduledSave) {
  add_main({1280, 840}, {320, 120});
  const long owners = fake.use_count();
  schedule_save_main_window_geometry(app, SHORT_DEBOUNCE);
  save_main_window_geometry(app);  // the close request
  // Moving the window after the direct save would change the file if the scheduled save still ran,
  // so an unchanged file shows that it did not.
  fake->update_window("main", [](shell::FakeWindow& w) { w.outer_position = {0, 0}; });
  wait_for_debouncer_to_let_go(owners);
  EXPECT_EQ(saves_attempted(), 1u);
  EXPECT_EQ(testing::read_file(geometry_file()), WRITTEN);
}

// While a restore runs, a scheduled request is neither counted nor kept. A direct save still
// advances `SAVE_GEN` by one, which drops any waiting request, but it does not read or write the
// window.
TEST_F(WindowsTest, WhileRestoringSavesWriteNothingAndScheduleRequestsAreDropped) {
  add_main({1280, 840}, {320, 120});
  const long owners = fake.use_count();
  RESTORING.store(true);
  std::uint64_t before = SAVE_GEN.load();
  schedule_save_main_window_geometry(app, SHORT_DEBOUNCE);
  EXPECT_EQ(SAVE_GEN.load(), before);
  // A request taken would hold the app until its deadline.
  EXPECT_EQ(fake.use_count(), owners);
  save_main_window_geometry(app);
  EXPECT_EQ(SAVE_GEN.load(), before + 1);
  RESTORING.store(false);
  EXPECT_EQ(saves_attempted(), 0u);
  EXPECT_FALSE(fs::exists(geometry_file()));
}

// The saved geometry is applied only when the window is hidden or minimised and its live size is
// unusable. A failed visibility read counts as hidden; a failed minimised read counts as not
// minimised. Every case ends with unminimise, show and focus.
TEST_F(WindowsTest, ShowRestoresOnlyAHiddenOrMinimisedWindowWithAnUnusableSize) {
  struct Case {
    const char* name;
    bool visible, minimized;
    shell::PhysicalSize size;
    const char* failing_question;  // answered with an error
    bool restores;
  };
  const Case cases[] = {
      {"hidden, usable size kept", false, false, {1000, 700}, nullptr, false},
      {"hidden, unusable size", false, false, {200, 100}, nullptr, true},
      {"minimised, unusable size", true, true, {200, 100}, nullptr, true},
      {"visible, unusable size left alone", true, false, {200, 100}, nullptr, false},
      {"visibility unknown counts as hidden", true, false, {200, 100}, "window.is_visible", true},
      {"minimised state unknown counts as not", true, false, {200, 100}, "window.is_minimized", false},
  };
  save_file(WRITTEN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_main(c.size, {5, 5}, 1, c.visible, c.minimized);
    fake->clear_failures();
    if (c.failing_question) fake->fail_op(c.failing_question, "gone");
    fake->clear_calls();
    show_main_window(app);
    EXPECT_EQ(fake->calls("window.set_size").size(), c.restores ? 1u : 0u);
    EXPECT_EQ(fake->calls("window.set_position"),
              c.restores ? std::vector<std::string>{"window.set_position main 320,120"} : std::vector<std::string>{});
    std::vector<std::string> tail = fake->calls();
    // Keeps only the last three calls, so any restore calls before them don't matter here.
    tail.erase(tail.begin(), tail.end() - 3);
    EXPECT_THAT(tail, ElementsAre("window.unminimize main", "window.show main", "window.focus main"));
    auto window = fake->window("main");
    EXPECT_TRUE(window->visible && !window->minimized);
  }
}

// A missing window is created on the launcher page. If that fails, the error is logged with both
// prefixes, and nothing is returned.
TEST_F(WindowsTest, ShowCreatesTheMissingWindowOnTheLauncherPageOrLogsWhyNot) {
  show_main_window(app);
  ASSERT_TRUE(fake->window("main"));
  EXPECT_EQ(fake->window("main")->url, "app://localhost/index.html");

  fake->remove_window("main");
  fake->fail_op("build_window", "no display");
  show_main_window(app);
  EXPECT_THAT(logs.records("kestrune_lib::windows"),
              ElementsAre(testing::LogRecord{log::Level::Error, "kestrune_lib::windows",
                                             "failed to open main window: create main window: no display"}));
}

// Reload runs `window.location.reload()` in the page. Both calls fail with a fixed text when there
// is no window, and otherwise pass on the shell's text with a step prefix.
TEST_F(WindowsTest, ReloadAndNavigateNeedTheWindowAndPassOnTheShellsText) {
  EXPECT_EQ(reload_main_window(app).error(), "main window is not open");
  EXPECT_EQ(navigate_main_window(app, "http://127.0.0.1:47231/").error(), "main window is not open");

  add_main({1280, 840});
  EXPECT_TRUE(reload_main_window(app));
  EXPECT_TRUE(navigate_main_window(app, "http://127.0.0.1:47231/"));
  EXPECT_THAT(fake->calls(),
              ElementsAre("window.eval main window.location.reload()", "window.navigate main http://127.0.0.1:47231/"));

  fake->fail_op("window.eval", "web view gone");
  fake->fail_op("window.navigate", "web view gone");
  EXPECT_EQ(reload_main_window(app).error(), "reload main window: web view gone");
  EXPECT_EQ(navigate_main_window(app, "http://127.0.0.1:47231/").error(), "navigate main window: web view gone");
}

}  // namespace
}  // namespace kestrune::windows
