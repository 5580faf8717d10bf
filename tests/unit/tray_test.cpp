/*
 * Tests the tray icon's install, refresh and event handling against a fake shell backend that
 * records every call as a text line. Each test gets a fresh fake and an `App` that shares
 * ownership of it. Installing returns the icon and starts a refresh thread that posts two
 * refreshes after short delays. Tests wait for that thread to finish by watching the backend's
 * `shared_ptr` owner count, then compare the recorded calls. Menu and icon events are fired
 * through the fake to drive the handlers installed on the icon.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "shell/fake.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "tray.h"

namespace kestrune::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Delays of 10 ms and 20 ms keep the refresh thread short; the tests check only that two refreshes
// happen, not when.
constexpr RefreshDelays SHORT_DELAYS{.first = 10ms, .second = 20ms};

// The calls one refresh records: a post to the event loop, then decoding the icon and setting the
// icon, template flag and visibility on the tray with id `kestrune-tray`.
const std::vector<std::string> REFRESH_CALLS = {"post", "decode_png", "tray.set_icon kestrune-tray",
                                                "tray.set_template kestrune-tray false",
                                                "tray.set_visible kestrune-tray true"};

struct TrayTest : testing::TempHomeTest {
  std::shared_ptr<shell::FakeBackend> fake = std::make_shared<shell::FakeBackend>();
  // A second owner of the backend, which the owner counts passed to `wait_for_refresh_thread`
  // include.
  shell::App app{fake};

  // The refresh thread holds a copy of the app, so the backend has one owner
  // more until it ends: once only `owners` are left, it has made its last call.
  void wait_for_refresh_thread(long owners) {
    // Polls for up to 10 s; on timeout the message shows how many owners were still left.
    ASSERT_TRUE(testing::wait_until([&] { return fake.use_count() == owners; }, 10s)) << fake.use_count() << " owners";
  }
};

// The full call log is checked only after the thread ends, so both refreshes are in it and nothing
// can be appended while comparing.
TEST_F(TrayTest, InstallBuildsTheIconAndRefreshesItTwiceShortlyAfter) {
  auto tray = install_tray(app, SHORT_DELAYS);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id(), "kestrune-tray");

  auto built = fake->tray("kestrune-tray");
  ASSERT_TRUE(built);
  const shell::TrayIconConfig& config = built->config;
  EXPECT_EQ(config.tooltip, "Kestrune");
  EXPECT_EQ(config.menu, (shell::Menu{{{.id = "open", .text = "Open Kestrune"}, {.id = "quit", .text = "Quit"}}}));
  EXPECT_FALSE(config.icon_as_template);
  EXPECT_FALSE(config.menu_on_left_click);
  EXPECT_EQ(config.icon.width, 32u);
  EXPECT_EQ(config.icon.height, 32u);
  EXPECT_TRUE(config.on_menu_event && config.on_icon_event);

  wait_for_refresh_thread(3);  // `fake`, `app` and the icon
  std::vector<std::string> expected = {"make_menu_item open", "make_menu_item quit", "make_menu open,quit",
                                       "decode_png", "build_tray kestrune-tray"};
  // One refresh per delay, each appending the same five calls after the build.
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), REFRESH_CALLS.begin(), REFRESH_CALLS.end());
  EXPECT_EQ(fake->calls(), expected);
}

// A failure at any of the three build steps must come back as the shell's own text, without a
// prefix.
TEST_F(TrayTest, InstallReturnsTheShellsErrorAndStartsNothing) {
  for (const char* op : {"make_menu_item", "make_menu", "build_tray"}) {
    SCOPED_TRACE(op);
    // A local fake per step shadows the fixture's, so its owner count starts at 1 and no fixture
    // handle adds to it.
    auto fake = std::make_shared<shell::FakeBackend>();
    fake->fail_op(op, "no status area");
    // The `App` is a temporary that is destroyed at the end of this statement, so afterwards the
    // local `fake` should be the only owner.
    EXPECT_EQ(install_tray(shell::App(fake), SHORT_DELAYS).error(), "no status area");
    // A refresh thread would still hold the app, waiting out its first delay.
    EXPECT_EQ(fake.use_count(), 1);
    // No refresh was posted either.
    EXPECT_THAT(fake->calls("post"), IsEmpty());
  }
}

// Without a built tray, refresh makes no calls. With one, each failure is passed over and the
// later steps still run.
TEST_F(TrayTest, RefreshIgnoresAMissingIconAndEveryFailure) {
  refresh_tray(app);
  EXPECT_THAT(fake->calls(), IsEmpty());

  // Built directly through the app so that only refresh's own calls are recorded after
  // `clear_calls`.
  ASSERT_TRUE(app.build_tray({.id = "kestrune-tray"}));
  for (const char* op : {"decode_png", "tray.set_icon", "tray.set_template", "tray.set_visible"})
    fake->fail_op(op, "gone");
  fake->clear_calls();
  refresh_tray(app);
  // A failed `decode_png` is still recorded, and `tray.set_icon` is not tried with no decoded
  // image. The template and visibility calls are still made although they fail too.
  EXPECT_THAT(fake->calls(), ElementsAre("decode_png", "tray.set_template kestrune-tray false",
                                         "tray.set_visible kestrune-tray true"));
}

// Called on the test thread, so it returns only after both delays. Each post is tried once and its
// failure does not stop the next.
TEST_F(TrayTest, RefreshThreadIgnoresFailedPosts) {
  fake->fail_op("post", "event loop ended");
  tray_refresh_thread(app, SHORT_DELAYS);
  EXPECT_THAT(fake->calls(), ElementsAre("post", "post"));
}

TEST_F(TrayTest, MenuItemsQuitOrShowTheMainWindow) {
  auto tray = install_tray(app, SHORT_DELAYS);
  ASSERT_TRUE(tray);
  wait_for_refresh_thread(3);

  // Ids are matched exactly: a different case, a trailing space or an unknown id does nothing.
  for (const char* ignored : {"Open", "quit ", "about"}) fake->fire_menu_event("kestrune-tray", ignored);
  EXPECT_FALSE(fake->window("main"));
  EXPECT_FALSE(fake->exit_code());

  // `open` creates the main window, which did not exist yet, on the launcher page.
  fake->fire_menu_event("kestrune-tray", "open");
  auto window = fake->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, "app://localhost/index.html");

  // `quit` asks the shell to exit with code 0.
  fake->fire_menu_event("kestrune-tray", "quit");
  EXPECT_EQ(fake->exit_code(), 0);
}

// Only a click with the left button released shows the window. Other buttons, a press, a double
// click and hover events leave it hidden.
TEST_F(TrayTest, OnlyAReleasedLeftClickShowsTheMainWindow) {
  using K = shell::TrayIconEventKind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  struct Case {
    const char* name;
    shell::TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {"left up", {.kind = K::Click, .button = B::Left, .button_state = S::Up}, true},
      {"left down", {.kind = K::Click, .button = B::Left, .button_state = S::Down}, false},
      {"right up", {.kind = K::Click, .button = B::Right, .button_state = S::Up}, false},
      {"middle up", {.kind = K::Click, .button = B::Middle, .button_state = S::Up}, false},
      {"left double click", {.kind = K::DoubleClick, .button = B::Left, .button_state = S::Up}, false},
      {"enter", {.kind = K::Enter}, false},
      {"move", {.kind = K::Move}, false},
      {"leave", {.kind = K::Leave}, false},
  };
  auto tray = install_tray(app, SHORT_DELAYS);
  ASSERT_TRUE(tray);
  wait_for_refresh_thread(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-adding the window before each case resets it to hidden and minimised, so every case
    // starts from the same state.
    fake->add_window(shell::FakeWindow{.config = {.label = "main"}, .visible = false, .minimized = true});
    fake->fire_tray_event("kestrune-tray", c.event);
    auto window = fake->window("main");
    EXPECT_EQ(window->visible, c.shows);
    // Showing also unminimises, so both flags change together.
    EXPECT_EQ(!window->minimized, c.shows);
  }
}

}  // namespace
}  // namespace kestrune::tray
