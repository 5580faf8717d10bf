/*
 * Tests the bundle manager's HTTP client against a local test server, covering manifest reading,
 * the update check and bundle downloads. The ClientTest fixture owns the server, client settings
 * aimed at it, and a log of progress events that each fixture download fills. Each test serves
 * replies at paths, calls fetch_manifest, update_available or download_bytes, and compares the
 * value or the exact error text. Update checks first set store state with make_active and
 * make_pending, because without an active bundle no request is sent. The memory tests run one
 * request inside a death-test child so that only that request's growth is measured.
 */
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bundle_manager/client.h"
#include "bundle_manager/store.h"
#include "support/bundles.h"
#include "support/download_driver.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune::bundle_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Framing;
using testing::HttpServer;
using testing::make_active;
using testing::make_pending;
using ::testing::MatchesRegex;
using testing::Reply;

using Clock = std::chrono::steady_clock;

// Every field plus an unknown "extra" key; the first manifest case expects it to read as the full
// record, so unknown keys are ignored. Other tests use it only as a well-formed body.
constexpr std::string_view FULL_MANIFEST =
    R"({"version":"2.0.0","minAppVersion":"1.0.0","url":"http://x/b.zip","sha256":"ab","signature":"cd","size":123,"extra":[1]})";

// One progress callback: the byte counts it reported and the time the callback ran, which the
// throttle test compares between neighbours.
struct Event {
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  Clock::time_point at;
};

// Members are initialized in declaration order, so server_ must stay above settings_, whose
// initializer calls server_.url().
class ClientTest : public testing::TempHomeTest {
 protected:
  HttpServer server_;
  // A two-second default wait; the time-out tests lower it and the endless-body test raises it.
  ClientSettings settings_{.server = server_.url(), .request_timeout = 2000ms};
  std::vector<Event> events_;

  // std::get throws if an event is not Downloading, so any other kind of progress event during a
  // download fails the test.
  OnProgress record() {
    return [this](Progress progress) {
      const auto& d = std::get<Progress::Downloading>(progress.event);
      events_.push_back({d.received, d.total, Clock::now()});
    };
  }

  // Drops the time stamps so ElementsAre can compare plain (received, total) pairs.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> events() const {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> out;
    for (const auto& e : events_) out.emplace_back(e.received, e.total);
    return out;
  }

  // Every fixture download reports through record(), so events_ collects its progress; an empty
  // `expected` means no size is passed.
  Result<ByteBuffer> download(std::string_view path, std::optional<std::uint64_t> expected = {}) {
    return download_bytes(server_.url(path), expected, record(), settings_);
  }
};

// ---- Manifest -------------------------------------------------------------

TEST_F(ClientTest, ManifestReadingRules) {
  // The record FULL_MANIFEST should read to, with the unknown "extra" key absent from it.
  OtaManifest full{.version = "2.0.0",
                   .min_app_version = "1.0.0",
                   .url = "http://x/b.zip",
                   .sha256 = "ab",
                   .signature = "cd",
                   .size = 123};
  // Both an absent key and an explicit null for minAppVersion or size must read to this record.
  OtaManifest bare = full;
  bare.min_app_version.reset();
  bare.size.reset();
  // JSON cut off mid-object; its expected error is built from json::parse's own message, so the
  // case follows the parser's wording.
  std::string not_json = "{\"version\": ";
  // Twenty thousand nested arrays, far past the 256-level limit; the cases put it once under an
  // ignored key and once under a required field, and both must fail the same way.
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  const std::string too_deep = "manifest parse failed: nesting deeper than 256 levels";
  struct Case {
    std::string body;
    Result<OtaManifest> expected;
  } cases[] = {
      {std::string(FULL_MANIFEST), full},
      {R"({"version":"2.0.0","url":"http://x/b.zip","sha256":"ab","signature":"cd"})", bare},
      {R"({"version":"2.0.0","minAppVersion":null,"url":"http://x/b.zip","sha256":"ab","signature":"cd","size":null})",
       bare},
      {R"({"version":"2.0.0","sha256":"ab","signature":"cd"})", fail("manifest parse failed: missing field `url`")},
      {R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","url":"v"})",
       fail("manifest parse failed: duplicate field `url`")},
      {R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":"12"})",
       fail("manifest parse failed: invalid type: string \"12\", expected u64")},
      {R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":-1})",
       fail("manifest parse failed: invalid value: integer `-1`, expected u64")},
      {R"({"version":2,"url":"u","sha256":"ab","signature":"cd"})",
       fail("manifest parse failed: invalid type: integer `2`, expected a string")},
      {R"([1,2])", fail("manifest parse failed: invalid type: sequence, expected struct OtaManifest")},
      {not_json, fail("manifest parse failed: " + json::parse(not_json).error())},
      // Keys outside the record are ignored however they repeat; nesting
      // past the reader's limit fails wherever it is.
      {R"({"x":1,"version":"2.0.0","x":{"a":1,"a":[{"b":1,"b":2}]},"url":"http://x/b.zip","sha256":"ab","signature":"cd"})",
       bare},
      {R"({"version":"2.0.0","url":"http://x/b.zip","sha256":"ab","signature":"cd","extra":)" + deep + "}",
       fail(too_deep)},
      {R"({"version":"2.0.0","url":)" + deep + R"(,"sha256":"ab","signature":"cd"})", fail(too_deep)},
  };
  // Each body is read twice: over HTTP, where the error text must match, and directly with
  // read_manifest, where only success or failure is compared.
  for (const auto& c : cases) {
    server_.serve("/manifest.json", Reply{.body = c.body});
    EXPECT_EQ(fetch_manifest(settings_), c.expected) << c.body;
    EXPECT_EQ(read_manifest(c.body).has_value(), c.expected.has_value());
  }
}

// Nothing is served at /manifest.json, so that request gets 404; the 302 shows a redirect is
// reported as a failure, not followed.
TEST_F(ClientTest, RequestsAnsweredWithAFailureStatus) {
  server_.serve("/update-check", Reply{.status = 503, .body = R"({"update":true,"version":"2"})"});
  server_.serve("/gone.zip", Reply{.status = 410});
  server_.serve("/odd.zip", Reply{.status = 599});
  server_.serve("/redirect.zip", Reply{.status = 302});
  // Without an active bundle update_available would answer false without asking, and the 503 would
  // never be seen.
  make_active("1.0.0");
  EXPECT_EQ(fetch_manifest(settings_).error(), "manifest HTTP 404 Not Found");
  EXPECT_EQ(update_available("1.0.2", settings_).error(), "update check HTTP 503 Service Unavailable");
  EXPECT_EQ(download("/gone.zip").error(), "bundle HTTP 410 Gone");
  EXPECT_EQ(download("/odd.zip").error(), "bundle HTTP 599 <unknown status code>");
  EXPECT_EQ(download("/redirect.zip").error(), "bundle HTTP 302 Found");
  // A download refused by its status reports no progress at all, not even the zero-byte event.
  EXPECT_TRUE(events_.empty());
}

TEST_F(ClientTest, RequestsThatFail) {
  int port = 0;
  {
    // The port comes from a server destroyed at the end of this block, so the requests below find
    // no listener there and are refused.
    HttpServer gone;
    port = gone.port();
  }
  ClientSettings nobody{.server = fmt::format("http://127.0.0.1:{}", port)};
  // The elapsed milliseconds vary from run to run, hence a regular expression rather than an exact
  // text.
  std::string refused =
      fmt::format("Failed to connect to 127.0.0.1 port {} after [0-9]+ ms: Couldn't connect to server", port);
  make_active("1.0.0");
  EXPECT_THAT(fetch_manifest(nobody).error(), MatchesRegex("manifest fetch failed: " + refused));
  EXPECT_THAT(update_available("1.0.2", nobody).error(), MatchesRegex("update check failed: " + refused));
  EXPECT_THAT(download_bytes(nobody.server + "/b.zip", {}, record(), nobody).error(),
              MatchesRegex("bundle download failed: " + refused));
  // A URL without a scheme fails inside the download call itself, before any connection.
  EXPECT_EQ(download_bytes("no address", {}, record(), settings_).error(), "bundle download failed: Bad scheme");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ClientTest, JsonRepliesAreBoundedPerWait) {
  // 300 ms is far below the 2000 ms delays served below, so every wait below runs out.
  settings_.request_timeout = 300ms;
  make_active("1.0.0");
  // No head in time: the request failed.
  server_.serve("/manifest.json", Reply{.body = std::string(FULL_MANIFEST), .head_delay = 2000ms});
  // The head is held back 2000 ms, giving the "waiting for the response" error, which is reported
  // as a fetch failure.
  server_.serve("/update-check", Reply{.body = R"({"update":true})", .head_delay = 2000ms});
  EXPECT_EQ(fetch_manifest(settings_).error(),
            "manifest fetch failed: timed out after 300 ms waiting for the response");
  EXPECT_EQ(update_available("1.0.2", settings_).error(),
            "update check failed: timed out after 300 ms waiting for the response");
  // A head in time, but a body slower than one wait: the reading failed.
  server_.serve("/manifest.json", Reply{.body = std::string(FULL_MANIFEST), .pause_after = 10, .pause_for = 2000ms});
  // The head and a few bytes arrive, then a 2000 ms pause; the body wait runs out and is reported
  // as a parse failure.
  server_.serve("/update-check", Reply{.body = R"({"update":true})", .pause_after = 3, .pause_for = 2000ms});
  EXPECT_EQ(fetch_manifest(settings_).error(), "manifest parse failed: timed out after 300 ms waiting for the body");
  EXPECT_EQ(update_available("1.0.2", settings_).error(),
            "update check parse failed: timed out after 300 ms waiting for the body");
}

// The server's certificate is self-signed; an empty request list shows that no request got past
// the refused handshake.
TEST_F(ClientTest, UntrustedTlsIsRefused) {
  HttpServer https({.tls = true});
  https.serve("/manifest.json", Reply{.body = std::string(FULL_MANIFEST)});
  https.serve("/b.zip", Reply{.body = "PK"});
  EXPECT_EQ(fetch_manifest({.server = https.url()}).error(),
            "manifest fetch failed: SSL certificate problem: self-signed certificate");
  EXPECT_EQ(download_bytes(https.url("/b.zip"), {}, record(), settings_).error(),
            "bundle download failed: SSL certificate problem: self-signed certificate");
  EXPECT_TRUE(https.requests().empty());
}

// ---- Update check -----------------------------------------------------------

TEST_F(ClientTest, UpdateCheckWithoutAnActiveBundleAsksNothing) {
  // No bundle is made active here: the answer is false and the server sees no request.
  server_.serve("/update-check", Reply{.body = R"({"update":true,"version":"2.0"})"});
  EXPECT_EQ(update_available("1.0.2", settings_), false);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, UpdateCheckSendsItsQuery) {
  server_.serve("/update-check", Reply{.body = R"({"update":false})"});
  // The version holds a '+' and a space to show the query encoding: '+' becomes %2b and a space
  // becomes '+'.
  make_active("1.0.0+build 7");
  EXPECT_EQ(update_available("1.0.2", settings_), false);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  // The query carries the active version, a fixed platform and the app version passed in.
  EXPECT_EQ(server_.requests()[0].query, "version=1.0.0%2bbuild+7&platform=linux&app=1.0.2");
}

// A version counts only when update is true and the version is present, not null, and differs from
// the pending one; the active version is never compared.
TEST_F(ClientTest, UpdateCheckDecision) {
  struct Case {
    std::string reply;
    std::optional<std::string> pending;
    Result<bool> expected;
  } cases[] = {
      {R"({"update":true,"version":"2.0"})", std::nullopt, true},
      {R"({"update":true,"version":"1.0.0"})", std::nullopt, true},  // the active version: not compared
      {R"({"update":true,"version":"3.0"})", "2.0", true},
      {R"({"update":true,"version":"2.0"})", "2.0", false},
      {R"({"update":true})", std::nullopt, false},
      {R"({"update":true,"version":null})", std::nullopt, false},
      {R"({"update":false,"version":"2.0"})", std::nullopt, false},
      {R"({"update":true,"version":"2.0","extra":{}})", std::nullopt, true},
      {R"({"version":"2.0"})", std::nullopt, fail("update check parse failed: missing field `update`")},
      {R"({"update":true,"update":false})", std::nullopt, fail("update check parse failed: duplicate field `update`")},
      {R"({"x":[],"update":true,"x":{"y":1,"y":1},"version":"2.0"})", std::nullopt, true},
      {R"({"update":true,"version":"2.0","x":)" + std::string(300, '[') + std::string(300, ']') + "}", std::nullopt,
       fail("update check parse failed: nesting deeper than 256 levels")},
      {R"({"update":)" + std::string(300, '[') + std::string(300, ']') + "}", std::nullopt,
       fail("update check parse failed: nesting deeper than 256 levels")},
      {R"({"update":"yes"})", std::nullopt,
       fail("update check parse failed: invalid type: string \"yes\", expected a boolean")},
      {R"("update")", std::nullopt,
       fail("update check parse failed: invalid type: string \"update\", expected struct UpdateCheck")},
  };
  make_active("1.0.0");
  for (const auto& c : cases) {
    {
      // Pending state is cleared between cases while BUNDLE_OP is held, in its own scope so the
      // lock is released before make_pending and the request.
      MutexLock lock(BUNDLE_OP);
      clear_pending();
    }
    if (c.pending) make_pending(*c.pending);
    server_.serve("/update-check", Reply{.body = c.reply});
    EXPECT_EQ(update_available("1.0.2", settings_), c.expected) << c.reply << " pending " << c.pending.value_or("-");
  }
}

// ---- Download ---------------------------------------------------------------

TEST_F(ClientTest, DownloadTotalFromLengthElseExpectedSize) {
  // A body past its expected size (and one without a total) is given room up
  // to the cap at once; a small cap keeps that quick under the sanitizers.
  settings_.max_bundle_bytes = 1'000'000;
  // The cases show the total comes from the reply's length when it has one, else from the expected
  // size, else it is absent; a chunked body of 300000 bytes still succeeds with an expected size
  // of 7.
  std::string body = testing::pattern(300'000);
  server_.serve("/length.zip", Reply{.body = body});
  server_.serve("/chunked.zip", Reply{.body = body, .framing = Framing::Chunked});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"/length.zip", std::nullopt, 300'000},
      {"/length.zip", 5, 300'000},  // the reply's length wins and neither is enforced
      {"/chunked.zip", 7, 7},
      {"/chunked.zip", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    events_.clear();
    auto bytes = download(c.path, c.expected_size);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(bytes->text() == body) << c.path;
    // Done well within 100 ms: the first and the last event only.
    EXPECT_THAT(events(), ElementsAre(std::pair{0, c.total}, std::pair{300'000, c.total})) << c.path;
  }
}

// Throttled to one event per 100 ms, about a second of transfer gives ten or so events, so at
// least five are required.
TEST_F(ClientTest, DownloadProgressAtMostEvery100ms) {
  // 40 pieces 25 ms apart: about a second.
  server_.serve("/slow.zip", Reply{.body = testing::pattern(40'000), .piece_size = 1000, .piece_delay = 25ms});
  auto bytes = download("/slow.zip");
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_GE(events_.size(), 5u);
  EXPECT_EQ(events_.front().received, 0u);
  EXPECT_EQ(events_.back().received, 40'000u);
  // The client reads its clock before it calls back and the callback stamps
  // the event after, so a busy machine can shift one stamp by a few
  // milliseconds; an unthrottled event would come 25 ms after the last.
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    // 90 ms rather than 100 absorbs the stamp skew the comment above describes; the loop stops
    // before the last event, which may follow the previous one sooner.
    EXPECT_GE(events_[i].at - events_[i - 1].at, 90ms) << "event " << i;
    EXPECT_GT(events_[i].received, events_[i - 1].received);
  }
}

TEST_F(ClientTest, DownloadInterrupted) {
  // The 300 ms limit is far shorter than the 5000 ms stall, so the stalled download ends by
  // time-out; the closed one ends after 300000 of its 600000 bytes.
  settings_.download_timeout = 300ms;
  server_.serve("/stall.zip", Reply{.body = std::string(600'000, 'x'), .pause_after = 300'000, .pause_for = 5000ms});
  server_.serve("/closed.zip", Reply{.body = std::string(600'000, 'x'), .close_after = 300'000});
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/stall.zip", "bundle download interrupted: timed out after 300 ms waiting for the body"},
      {"/closed.zip", "bundle download interrupted: transfer closed with 300000 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    events_.clear();
    EXPECT_EQ(download(c.path).error(), c.error);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front().received, 0u);
    // Only 300000 bytes ever arrive, so no event may report more than that.
    EXPECT_LE(events_.back().received, 300'000u) << "no event after the failure";
  }
}

TEST_F(ClientTest, DownloadSizeCap) {
  // With a cap of 1000 bytes, exactly 1000 succeeds and 1001 fails, for both framings.
  settings_.max_bundle_bytes = 1000;
  for (Framing framing : {Framing::Length, Framing::Chunked}) {
    server_.serve("/exact.zip", Reply{.body = testing::pattern(1000), .framing = framing});
    server_.serve("/over.zip", Reply{.body = testing::pattern(1001), .framing = framing});
    auto exact = download("/exact.zip");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), 1000u);
    events_.clear();
    EXPECT_EQ(download("/over.zip").error(), "bundle exceeds maximum size");
    // Only the zero-byte start event comes before the over-cap failure; no progress event follows
    // the failing read.
    EXPECT_EQ(events_.size(), 1u) << "only the first event";
  }
}

TEST_F(ClientTest, DownloadAtTheShippedCap) {
  // The shipped cap is 2^30 bytes, 1 GiB; a download of exactly that size must succeed.
  ASSERT_EQ(MAX_BUNDLE_BYTES, 1'073'741'824u);
  settings_.max_bundle_bytes = MAX_BUNDLE_BYTES;
  server_.serve("/exact.zip", Reply{.pattern_size = MAX_BUNDLE_BYTES});
  auto exact = download("/exact.zip");
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->size(), MAX_BUNDLE_BYTES);
  // Comparing the final byte against the pattern shows the buffer was filled to its end.
  EXPECT_EQ(static_cast<char>((*exact)[MAX_BUNDLE_BYTES - 1]), testing::pattern_byte(MAX_BUNDLE_BYTES - 1));
}

// The error text of a download that should have failed.
std::string error_of(const Result<ByteBuffer>& result) {
  // An unexpected success becomes a text that can never equal an expected error, so the check
  // still fails.
  return result ? fmt::format("{} bytes and no error", result->size()) : result.error();
}

// Runs `request` in a child process (this test run again up to here, so the
// parent's memory does not count) and expects `error` while the child's
// resident memory grows by at most `allowed` above what it held before.
void expect_error_within_memory(const std::function<std::string()>& request, const std::string& error,
                                std::uint64_t allowed) {
  // The threadsafe style starts a fresh process for the death test instead of forking a process
  // that already runs server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when the error matches and growth stays within `allowed`; the stderr
  // line documents a failure, and _Exit skips destructors and exit handlers.
  EXPECT_EXIT(
      {
        std::uint64_t before = testing::resident_bytes();
        std::string got = request();
        std::uint64_t grown = testing::peak_resident_bytes() - before;
        std::fprintf(stderr, "error: %s; grew by %llu MiB, allowed %llu MiB\n", got.c_str(),
                     static_cast<unsigned long long>(grown >> 20), static_cast<unsigned long long>(allowed >> 20));
        std::_Exit(got == error && grown <= allowed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Endless bodies (and one byte more than the cap) fail with their request's
// error while memory stays within the shipped cap plus a small margin.
TEST_F(ClientTest, EndlessBodiesFailWithinTheirCap) {
  // 2^40 bytes, a tebibyte, so these bodies cannot finish; the margin is 32 MiB.
  constexpr std::uint64_t ENDLESS = std::uint64_t{1} << 40;
  constexpr std::uint64_t MARGIN = 32u << 20;
  // The default settings must carry the shipped cap, or the archive allowance below would not fit.
  ASSERT_EQ(settings_.max_bundle_bytes, MAX_BUNDLE_BYTES);
  server_.serve("/manifest.json", Reply{.pattern_size = ENDLESS, .framing = Framing::Chunked});
  server_.serve("/update-check", Reply{.pattern_size = ENDLESS});
  server_.serve("/over.zip", Reply{.pattern_size = MAX_BUNDLE_BYTES + 1, .framing = Framing::Chunked});
  server_.serve("/endless.zip", Reply{.pattern_size = ENDLESS});
  make_active("1.0.0");
  // Reading them stops at the reply cap, not at the time-out.
  settings_.request_timeout = 30s;
  expect_error_within_memory([&] { return fetch_manifest(settings_).error(); },
                             "manifest parse failed: the body exceeds 1048576 bytes", MARGIN);
  expect_error_within_memory([&] { return update_available("1.0.2", settings_).error(); },
                             "update check parse failed: the body exceeds 1048576 bytes", MARGIN);
  // The archive may hold the whole 1 GiB cap, plus what the sanitizer build adds for that size,
  // plus the margin.
  const std::uint64_t archive_allowed = MAX_BUNDLE_BYTES + testing::sanitizer_overhead(MAX_BUNDLE_BYTES) + MARGIN;
  expect_error_within_memory([&] { return error_of(download("/over.zip")); }, "bundle exceeds maximum size",
                             archive_allowed);
  expect_error_within_memory([&] { return error_of(download("/endless.zip")); }, "bundle exceeds maximum size",
                             archive_allowed);
}

// An archive sent without a length is held as it grows, not in room for the
// whole cap up front: under an address-space limit far below the shipped
// cap, an 8 MB download succeeds.
TEST_F(ClientTest, ChunkedDownloadUnderAnAddressSpaceLimit) {
  // The run is skipped under AddressSanitizer, whose reservations alone exceed the limit.
  if (testing::address_sanitizer_build()) GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses";
  // A 384 MiB address-space limit against a 1 GiB cap: reserving the whole cap at once would fail,
  // while an 8 MiB body in 64 KiB pieces fits.
  constexpr std::uint64_t ADDRESS_SPACE = 384 << 20;
  constexpr std::uint64_t SIZE = 8 << 20;
  ASSERT_GT(MAX_BUNDLE_BYTES, ADDRESS_SPACE);
  server_.serve("/b.zip", Reply{.pattern_size = SIZE, .framing = Framing::Chunked, .piece_size = 64 << 10});
  // The driver gets the address limit, the kind of download, the cap and the URL; success is an
  // empty error and a complete run.
  auto run = testing::run_download_driver(DOWNLOAD_DRIVER, {std::to_string(ADDRESS_SPACE), "bundle",
                                                            std::to_string(MAX_BUNDLE_BYTES), server_.url("/b.zip")});
  EXPECT_EQ(run.error, "") << run.output;
  EXPECT_TRUE(run.complete) << run.output;
}

}  // namespace
}  // namespace kestrune::bundle_manager
