#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bundle_manager/types.h"
#include "shell/fake.h"
#include "startup/status.h"

namespace kestrune::startup {
namespace {
using bundle_manager::Progress;

// A fake whose emit looks at the status lock, to show that publish emits
// only after unlocking.
class LockProbeBackend : public shell::FakeBackend {
 public:
  // try_lock succeeds only if nobody holds the status lock right now, so a success is undone at
  // once and recorded as true. The call is then passed on, so emits() still records the event.
  kestrune::Status emit(std::string_view event, const json::Value& payload) override {
    bool unlocked = STATUS.mutex.try_lock();
    if (unlocked) STATUS.mutex.unlock();
    lock_free_at_emit.push_back(unlocked);
    return FakeBackend::emit(event, payload);
  }
  std::vector<bool> lock_free_at_emit;
};

// The status is global, so resetting it here keeps one test's publications out of the next.
struct LauncherStatusTest : ::testing::Test {
  LauncherStatusTest() { reset_launcher_status(); }
  std::shared_ptr<LockProbeBackend> backend = std::make_shared<LockProbeBackend>();
  shell::App app{backend};
};

// The status a process starts with, not the one the reset puts back: the
// check runs in a fresh run of this program (the threadsafe death-test style
// executes it again), where nothing has published yet whatever ran before.
TEST(LauncherStatusDeathTest, SnapshotBeforeAnyPublication) {
  // The child prints its snapshot to stderr so that a failing exit shows what it saw. The empty
  // pattern accepts any output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string snapshot = json::to_compact(to_json(launcher_status()));
        const bool fresh = launcher_status() == LauncherStatus{} &&
                           snapshot == R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})";
        std::fprintf(stderr, "starting status: %s\n", snapshot.c_str());
        std::exit(fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The reset puts back every field a publication changed.
TEST_F(LauncherStatusTest, ResetGoesBackToTheStartingStatus) {
  // A fraction and a detail are set so the reset has fields to clear. A single recorded emit shows
  // the reset itself emits nothing.
  publish(app, Phase::Error, "Kestrune could not start", 0.5, "start engine: boom");
  reset_launcher_status();
  EXPECT_EQ(launcher_status(), LauncherStatus{});
  EXPECT_EQ(backend->emits().size(), 1u);
}

TEST_F(LauncherStatusTest, PublishCountsReplacesAllFieldsAndEmitsAfterUnlocking) {
  // The expectations count from the current seq rather than from a fixed number.
  const std::uint64_t before = launcher_status().seq;
  publish(app, Phase::Error, "Kestrune could not start", std::nullopt, "start engine: boom");
  publish(app, Phase::Starting, "Starting Kestrune…", std::nullopt, std::nullopt);

  const LauncherStatus now = launcher_status();
  EXPECT_EQ(now.seq, before + 2);
  // The new status carries neither the old detail nor a fraction.
  EXPECT_EQ(now, (LauncherStatus{.seq = before + 2, .phase = Phase::Starting, .message = "Starting Kestrune…"}));

  const auto emits = backend->emits();
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].event, "launcher://status");
  // The doubled braces are fmt escapes. The first payload carries seq before+1, a null progress
  // and the error's detail.
  EXPECT_EQ(json::to_compact(emits[0].payload),
            fmt::format(R"({{"seq":{},"phase":"error","message":"Kestrune could not start","progress":null,)"
                        R"("detail":"start engine: boom"}})",
                        before + 1));
  EXPECT_EQ(emits[1].payload, to_json(now));
  // Both entries are true, so each emit ran with STATUS.mutex released.
  EXPECT_EQ(backend->lock_free_at_emit, (std::vector<bool>{true, true}));
}

TEST_F(LauncherStatusTest, FailedEmissionStillStoresTheStatus) {
  // The fake's emit now fails, yet the stored status must still change, so storing does not depend
  // on emitting.
  backend->fail_op("emit", "event loop ended");
  publish(app, Phase::Ready, "Kestrune is ready", std::nullopt, std::nullopt);
  EXPECT_EQ(launcher_status().phase, Phase::Ready);
  EXPECT_EQ(launcher_status().message, "Kestrune is ready");
}

TEST(LauncherStatusJson, PhasesAndNumbers) {
  const struct {
    Phase phase;
    const char* text;
  } phases[] = {{Phase::Checking, "checking"},     {Phase::Downloading, "downloading"},
                {Phase::Installing, "installing"}, {Phase::Starting, "starting"},
                {Phase::Ready, "ready"},           {Phase::Error, "error"}};
  for (const auto& p : phases) EXPECT_EQ(phase_text(p.phase), p.text);

  // A seq at the largest 64-bit value must print as that exact integer. The quotes in the message
  // come out escaped, and an empty detail stays "" rather than null.
  const LauncherStatus status{
      .seq = 18446744073709551615u, .phase = Phase::Downloading, .message = "a \"b\"", .progress = 0.1, .detail = ""};
  const std::string text = json::to_compact(to_json(status));
  EXPECT_EQ(text,
            R"({"seq":18446744073709551615,"phase":"downloading","message":"a \"b\"","progress":0.1,"detail":""})");
  // The fraction reads back as the same 64-bit value.
  EXPECT_EQ(json::parse(text).value()["progress"].get<double>(), 0.1);
}

TEST_F(LauncherStatusTest, ProgressBecomesStatuses) {
  // 2^20 bytes, so the messages count binary megabytes.
  constexpr std::uint64_t MB = 1048576;
  // The fraction is received over total: 10 of 40 MB gives 0.25, 5 of 4 MB is held at 1.0, and a
  // zero or missing total gives none. Shown sizes round to whole MB with halves to even (0.5→0,
  // 1.5→2, 2.5→2, 3.5→4), while one byte over 2.5 MB gives 3. 123456789012345 bytes, about
  // 117737568.87 MB, shows as 117737569. The 2.5 / 3.5 MB case keeps its fraction from bytes, not
  // from the rounded 2 / 4.
  const struct {
    Progress progress;
    Phase phase;
    const char* message;
    std::optional<double> fraction;
  } cases[] = {
      {{Progress::Checking{}}, Phase::Checking, "Checking for updates…", std::nullopt},
      {{Progress::Downloading{.received = 10 * MB, .total = 40 * MB}},
       Phase::Downloading,
       "Downloading Kestrune engine… 10 / 40 MB",
       0.25},
      {{Progress::Downloading{.received = 0, .total = 3 * MB}},
       Phase::Downloading,
       "Downloading Kestrune engine… 0 / 3 MB",
       0.0},
      {{Progress::Downloading{.received = 5 * MB, .total = 4 * MB}},
       Phase::Downloading,
       "Downloading Kestrune engine… 5 / 4 MB",
       1.0},
      {{Progress::Downloading{.received = 3 * MB, .total = 0}},
       Phase::Downloading,
       "Downloading Kestrune engine… 3 / 0 MB",
       std::nullopt},
      {{Progress::Downloading{.received = 10 * MB, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 10 MB",
       std::nullopt},
      // Halves go to the even neighbour.
      {{Progress::Downloading{.received = MB / 2, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 0 MB",
       std::nullopt},
      {{Progress::Downloading{.received = MB / 2 - 1, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 0 MB",
       std::nullopt},
      {{Progress::Downloading{.received = MB + MB / 2, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 2 MB",
       std::nullopt},
      {{Progress::Downloading{.received = 2 * MB + MB / 2, .total = 3 * MB + MB / 2}},
       Phase::Downloading,
       "Downloading Kestrune engine… 2 / 4 MB",
       2.5 / 3.5},
      {{Progress::Downloading{.received = 2 * MB + MB / 2 + 1, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 3 MB",
       std::nullopt},
      {{Progress::Downloading{.received = 123456789012345, .total = std::nullopt}},
       Phase::Downloading,
       "Downloading Kestrune engine… 117737569 MB",
       std::nullopt},
      {{Progress::Preparing{.version = "2.4.0"}}, Phase::Installing, "Preparing Kestrune 2.4.0…", std::nullopt},
      {{Progress::Installing{}}, Phase::Installing, "Verifying and installing…", std::nullopt},
  };
  // Each report is published with no detail, even right after a failure.
  publish(app, Phase::Error, "failed", std::nullopt, "an earlier error");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each report must add exactly one to seq and replace the whole status, so the earlier error's
    // detail is gone.
    const std::uint64_t before = launcher_status().seq;
    report_progress(app, c.progress);
    const LauncherStatus now = launcher_status();
    EXPECT_EQ(now, (LauncherStatus{.seq = before + 1, .phase = c.phase, .message = c.message, .progress = c.fraction}));
    // The last emitted payload is the stored status in JSON, so listeners see what launcher_status
    // returns.
    EXPECT_EQ(backend->emits().back().payload, to_json(now));
  }
}

}  // namespace
}  // namespace kestrune::startup
