// The self-update facility against a loopback release server: the manifest
// rules, signatures made by the real `minisign` tool, and installs that
// either replace the install directory whole or leave it as it was.
//
// This executable's own rename and renameat2 stand in for the C library's
// (the code under test and the C++ library's rename land here), so that a
// test can refuse the exchange and fail the renames onto one path.
#include "shell/builder.h"
#include "shell/self_update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "shell/archive_install.h"
#include "shell/context.h"
#include "shell/fake.h"
#include "shell/signature.h"
#include "support/download_driver.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/release.h"
#include "support/temp_home.h"

namespace {
// Set only while no rename runs: the test's own thread arms and disarms.
std::atomic<bool> exchange_refused{false};
// The errno that rename reports while this is nonzero. Zero lets every rename through.
std::atomic<int> rename_error{0};
// Compared whole with the rename's destination string, so a path spelled another way (relative, or
// with a trailing slash) is not refused.
std::string rename_refused_target;
}  // namespace

// Refusing only RENAME_EXCHANGE with EINVAL makes the code under test meet the answer of a file
// system without the exchange. Every other call goes straight to the kernel through syscall, not
// through a function named renameat2, which would resolve back to this one.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  if (exchange_refused.load() && (flags & RENAME_EXCHANGE)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

// Only renames onto rename_refused_target fail, and only while rename_error is set. Renames from
// that path, or onto any other, still work, so the code can park the old application but cannot
// put anything back in its place.
extern "C" int rename(const char* from, const char* to) noexcept {
  // rename_error is loaded once, so the errno set below is the value that was tested.
  if (const int error = rename_error.load(); error != 0 && rename_refused_target == to) {
    errno = error;
    return -1;
  }
  // renameat with AT_FDCWD on both sides means the same as rename for relative and absolute paths.
  // It is not redefined here, so this cannot recurse.
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace shell {
namespace {

namespace fs = std::filesystem;
namespace json = kestrune::json;
using namespace std::chrono_literals;
using kestrune::bytes_of;
using kestrune::testing::app_archive;
using kestrune::testing::AppInstall;
using kestrune::testing::HttpServer;
using kestrune::testing::read_file;
using kestrune::testing::Reply;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::TarEntry;
using ::testing::HasSubstr;

// The error text, empty on success.
std::string error_of(const kestrune::Status& status) { return status ? std::string() : status.error(); }

// Expected when the trusted comment names 1.0.4 while verification is asked for 1.0.3.
constexpr std::string_view MISMATCH =
    "The update was signed for version 1.0.4 but the update endpoint announced version 1.0.3. The endpoint response "
    "may have been tampered with to force installing a different release.";

// Each test gets its own loopback server and a fresh install directory holding version 1.0.2. A
// test sets a reply for a path, then calls check or the install functions.
class SelfUpdate : public ::testing::Test {
 protected:
  // The running version is 1.0.2, so any case below compares against it. The timeout lets a case
  // shrink the limit, as the 400 ms and 300 ms cases do.
  Updater updater(std::chrono::milliseconds timeout = 5s) const {
    return Updater{
        .endpoints = {server_.url("/updater/latest.json")},
        .pubkey = kestrune::testing::release_test_key().public_base64,
        .current_version = "1.0.2",
        .timeout = timeout,
        .install_dir = install_.dir(),
        .executable_name = "Kestrune",
        .user_agent = "Kestrune/1.0.2 self-update",
    };
  }
  // A later call for the same path replaces the reply, so one server serves every case of a loop.
  void serve_manifest(int status, std::string body) {
    server_.serve("/updater/latest.json",
                  Reply{.status = status, .body = std::move(body), .content_type = "application/json"});
  }

  // Records each request it receives. The tests read the last one's headers.
  HttpServer server_;
  // Installs go here. expect_untouched checks it still holds 1.0.2 after a failure, and
  // expect_alone that nothing is left beside it after a success.
  AppInstall install_;
};

// Each case is reduced to one string: the error text, "none" when check succeeds without an
// update, or "version url signature". One comparison then covers all three outcomes.
TEST_F(SelfUpdate, ManifestRules) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    std::string_view expected;  // "version url signature", "none", or the error
  };
  // The cases pin down the rules. When a platforms object is present, its "-app" key wins over the
  // plain one and the top-level url is ignored. Duplicate keys are errors anywhere, even in
  // another platform's entry or in an older release, so duplicates are found before versions are
  // compared. Against 1.0.2, 1.0.2-rc.1 ranks lower and gives "none", 1.0.3-rc.1 is offered, and
  // 1.0.2+7 is offered.
  const Case cases[] = {
      {"no content", 204, "", "none"},
      {"server error", 500, "{}", "Could not fetch a valid release JSON from the remote"},
      {"top-level entry", 200, R"({"version":"1.0.3","url":"https://h/a.tgz","signature":"s"})",
       "1.0.3 https://h/a.tgz s"},
      {"name for version, leading v", 200, R"({"name":"vv1.0.3","url":"https://h/a.tgz","signature":"s"})",
       "1.0.3 https://h/a.tgz s"},
      {"missing version", 200, R"({"notes":"n","url":"https://h/a.tgz","signature":"s"})", "missing field `version`"},
      {"not a semantic version", 200, R"({"version":"1.0","url":"https://h/a.tgz","signature":"s"})",
       "invalid semantic version `1.0`: expected MAJOR.MINOR.PATCH"},
      {"key given twice", 200, R"({"version":"1.0.3","version":"1.0.4"})", "duplicate field `version`"},
      {"good pub_date", 200,
       R"({"version":"1.0.3","pub_date":"2024-02-29T23:59:60.25+01:00","url":"https://h/a.tgz","signature":"s"})",
       "1.0.3 https://h/a.tgz s"},
      {"bad pub_date", 200,
       R"({"version":"1.0.3","pub_date":"2023-02-29T10:00:00Z","url":"https://h/a.tgz","signature":"s"})",
       "invalid `pub_date` `2023-02-29T10:00:00Z`: expected an RFC 3339 date-time"},
      {"pub_date without zone", 200,
       R"({"version":"1.0.3","pub_date":"2024-01-01T10:00:00","url":"https://h/a.tgz","signature":"s"})",
       "invalid `pub_date` `2024-01-01T10:00:00`: expected an RFC 3339 date-time"},
      {"no url", 200, R"({"version":"1.0.3","signature":"s"})", "the `url` field was not set on the updater response"},
      {"no signature", 200, R"({"version":"1.0.3","url":"https://h/a.tgz"})",
       "the `signature` field was not set on the updater response"},
      {"relative url", 200, R"({"version":"1.0.3","url":"a.tgz","signature":"s"})",
       "invalid `url` `a.tgz`: Bad scheme"},
      {"first platform key wins", 200,
       R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"p"},
           "linux-x86_64-app":{"url":"https://h/app","signature":"a"}}})",
       "1.0.3 https://h/app a"},
      {"second platform key, top level ignored", 200,
       R"({"version":"1.0.3","url":"https://h/top","signature":"t",
           "platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"p"}}})",
       "1.0.3 https://h/plain p"},
      {"neither platform key", 200,
       R"({"version":"1.0.3","url":"https://h/top","signature":"t",
           "platforms":{"darwin-aarch64":{"url":"https://h/mac","signature":"m"}}})",
       R"(None of the fallback platforms `["linux-x86_64-app", "linux-x86_64"]` were found in the response `platforms` object)"},
      {"platform key given twice", 200,
       R"({"version":"1.0.3","platforms":{"linux-x86_64-app":{"url":"https://h/first","signature":"f"},
           "linux-x86_64-app":{"url":"https://h/second","signature":"s"}}})",
       "duplicate field `linux-x86_64-app`"},
      {"platform key given twice, same entry", 200,
       R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"a"},
           "linux-x86_64":{"url":"https://h/a","signature":"a"}}})",
       "duplicate field `linux-x86_64`"},
      {"another platform's key given twice", 200,
       R"({"version":"1.0.3","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"m"},
           "linux-x86_64-app":{"url":"https://h/app","signature":"a"},
           "darwin-aarch64":{"url":"https://h/m2","signature":"m"}}})",
       "duplicate field `darwin-aarch64`"},
      {"platform key given twice in an older release", 200,
       R"({"version":"1.0.1","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"a"},
           "linux-x86_64":{"url":"https://h/b","signature":"b"}}})",
       "duplicate field `linux-x86_64`"},
      {"url given twice in a platform entry", 200,
       R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"https://h/a","url":"https://h/b","signature":"a"}}})",
       "duplicate field `url`"},
      {"platform entry without signature", 200,
       R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"https://h/a"}}})", "missing field `signature`"},
      {"same version", 200, R"({"version":"1.0.2","url":"https://h/a.tgz","signature":"s"})", "none"},
      {"older version, no entry for us", 200, R"({"version":"1.0.1","platforms":{}})", "none"},
      {"pre-release of the running version", 200, R"({"version":"1.0.2-rc.1","url":"https://h/a","signature":"s"})",
       "none"},
      {"pre-release of the next version", 200, R"({"version":"1.0.3-rc.1","url":"https://h/a","signature":"s"})",
       "1.0.3-rc.1 https://h/a s"},
      {"build metadata ranks above none", 200, R"({"version":"1.0.2+7","url":"https://h/a","signature":"s"})",
       "1.0.2+7 https://h/a s"},
  };
  for (const Case& c : cases) {
    serve_manifest(c.status, std::string(c.body));
    auto update = check(updater());
    // check yields an error, an empty optional (no update) or an update. The nested conditional
    // tells these apart in that order.
    std::string got = !update ? update.error()
                      : !*update
                          ? "none"
                          : fmt::format("{} {} {}", (*update)->version, (*update)->download_url, (*update)->signature);
    EXPECT_EQ(got, c.expected) << c.name;
    // Whenever an update is offered, it carries the running version from the Updater.
    if (update && *update) {
      EXPECT_EQ((*update)->current_version, "1.0.2");
    }
  }
  // Only the last case's request is inspected. The manifest fetch asks for JSON and sends the
  // configured user agent.
  auto request = server_.requests().back();
  EXPECT_EQ(request.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(request.headers.find("User-Agent")->second, "Kestrune/1.0.2 self-update");
}

// The body is 2,002 bytes in pieces of 200, so eleven pieces with 100 ms between them take about a
// second. No single gap reaches 400 ms, so failing shows the limit counts from the start of the
// request, not between pieces.
TEST_F(SelfUpdate, ManifestTimeLimitCoversTheWholeReply) {
  // Every piece comes well within the limit; the whole reply does not.
  server_.serve("/updater/latest.json",
                Reply{.body = std::string(2000, ' ') + "{}", .piece_size = 200, .piece_delay = 100ms});
  auto update = check(updater(400ms));
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error(), HasSubstr("Operation timed out after"));
}

// Bodies longer than the facility's caps end their request with its own
// text; exactly the cap is accepted. Caps lowered through the updater.
TEST_F(SelfUpdate, ManifestAndArchiveAreCapped) {
  // One archive for both: two builds a second apart differ in their times.
  const std::string archive = app_archive("1.0.3");
  // The signature is made over exactly these bytes, so the archive served below must not be
  // rebuilt.
  const std::string manifest =
      json::to_compact({{"version", "1.0.3"},
                        {"url", server_.url("/Kestrune-1.0.3.tar.gz")},
                        {"signature", kestrune::testing::minisign(archive, kestrune::testing::release_test_key())}});
  using kestrune::testing::Framing;
  struct Case {
    std::string_view name;
    std::uint64_t manifest_cap, archive_cap;
    Framing framing;
    std::string expected;  // empty: installed
  };
  // Each cap is tried at the body's size minus one, which must fail, and at its exact size, which
  // must install. Both declared-length and chunked framing are used, so the cap holds however the
  // body's end is announced.
  const Case cases[] = {
      {"manifest one byte long", manifest.size() - 1, archive.size(), Framing::Length,
       "release manifest exceeds maximum size"},
      {"manifest one byte long, no length", manifest.size() - 1, archive.size(), Framing::Chunked,
       "release manifest exceeds maximum size"},
      {"archive one byte long", manifest.size(), archive.size() - 1, Framing::Length,
       "update archive exceeds maximum size"},
      {"archive one byte long, no length", manifest.size(), archive.size() - 1, Framing::Chunked,
       "update archive exceeds maximum size"},
      {"both exactly at the cap", manifest.size(), archive.size(), Framing::Chunked, ""},
  };
  for (const Case& c : cases) {
    // A fresh install per case: a refused case is checked for no change, and the one that installs
    // starts from 1.0.2.
    AppInstall install;
    server_.serve("/updater/latest.json",
                  Reply{.body = manifest, .content_type = "application/json", .framing = c.framing, .piece_size = 16});
    server_.serve("/Kestrune-1.0.3.tar.gz", Reply{.body = archive, .framing = c.framing, .piece_size = 1000});
    Updater capped = updater();
    capped.install_dir = install.dir();
    capped.max_manifest_bytes = c.manifest_cap;
    capped.max_archive_bytes = c.archive_cap;
    auto update = check(capped);
    // A failed check becomes a Status with the same text, so manifest and archive failures are
    // compared through error_of alike.
    kestrune::Status installed = update ? kestrune::Status() : kestrune::Status(tl::unexpect, update.error());
    if (update) {
      ASSERT_TRUE(*update) << c.name;
      // No progress or completion callback is needed to judge the cap.
      installed = download_and_install(**update, {}, {});
    }
    EXPECT_EQ(error_of(installed), c.expected) << c.name;
    if (c.expected.empty()) EXPECT_EQ(read_file(install.dir() / "Kestrune"), "1.0.3") << c.name;
    else install.expect_untouched();
  }
}

// Bodies far longer than the caps, without a length: the memory held stays
// within the cap and a small margin, whatever the server sends. The manifest
// at its shipped cap, the archive at a lower one. Each request runs in the
// download driver, so only its own memory counts.
TEST_F(SelfUpdate, MemoryStaysWithinTheCapsForEndlessBodies) {
  // 64 MiB for the archive, below the shipped cap, so the endless body reaches it sooner.
  constexpr std::uint64_t ARCHIVE_CAP = 64 << 20;
  // 32 MiB of slack for the client's own allocations beyond the body.
  constexpr std::int64_t MARGIN = 32 << 20;
  using kestrune::testing::Framing;
  using kestrune::testing::run_download_driver;
  using kestrune::testing::sanitizer_overhead;
  // A 256 MiB body in 1 MiB chunks, far past the manifest cap, with no length for the client to
  // reject up front.
  server_.serve("/updater/latest.json",
                Reply{.pattern_size = std::uint64_t{256} << 20, .framing = Framing::Chunked, .piece_size = 1 << 20});
  // Four times the archive cap, so the limit is hit long before the body ends.
  server_.serve("/endless.tar.gz",
                Reply{.pattern_size = 4 * ARCHIVE_CAP, .framing = Framing::Chunked, .piece_size = 1 << 20});
  // The first argument is the address-space limit, as in the next test. Here it is "0".
  auto manifest = run_download_driver(DOWNLOAD_DRIVER, {"0", "manifest", std::to_string(MAX_RELEASE_MANIFEST_BYTES),
                                                        server_.url("/updater/latest.json")});
  EXPECT_EQ(manifest.error, "release manifest exceeds maximum size") << manifest.output;
  auto archive =
      run_download_driver(DOWNLOAD_DRIVER, {"0", "archive", std::to_string(ARCHIVE_CAP), server_.url("/endless.tar.gz"),
                                            "sig", "key", install_.dir().string()});
  EXPECT_EQ(archive.error, "update archive exceeds maximum size") << archive.output;
  // The download was cut off before any install began.
  EXPECT_FALSE(archive.complete);
  // A negative growth would make the upper bounds below pass without meaning anything.
  ASSERT_GE(manifest.growth, 0) << manifest.output;
  ASSERT_GE(archive.growth, 0) << archive.output;
  // The body's buffer grows by remapping, so no copy counts even under
  // AddressSanitizer; its shadow and quarantine of the client's own
  // allocations still do.
  EXPECT_LT(
      manifest.growth,
      static_cast<std::int64_t>(MAX_RELEASE_MANIFEST_BYTES + sanitizer_overhead(MAX_RELEASE_MANIFEST_BYTES)) + MARGIN);
  // For example, 64 MiB + the sanitizer's overhead for 64 MiB + 32 MiB. A client that kept the
  // whole 256 MiB body would fail.
  EXPECT_LT(archive.growth, static_cast<std::int64_t>(ARCHIVE_CAP + sanitizer_overhead(ARCHIVE_CAP)) + MARGIN);
  install_.expect_untouched();
}

// An update archive sent without a length is held as it grows, not in room
// for the whole cap up front: under an address-space limit far below the
// shipped cap, an 8 MB archive downloads, verifies and installs.
TEST_F(SelfUpdate, ChunkedArchiveInstallsUnderAnAddressSpaceLimit) {
  // Under AddressSanitizer the process already reserves far more address space than the limit, so
  // the driver could not start.
  if (kestrune::testing::address_sanitizer_build()) GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses";
  // 384 MiB of address space, below the shipped archive cap.
  constexpr std::uint64_t ADDRESS_SPACE = 384 << 20;
  // If the shipped cap fit under the limit, reserving the whole cap up front would also succeed,
  // and the test would prove nothing.
  ASSERT_GT(MAX_UPDATE_ARCHIVE_BYTES, ADDRESS_SPACE);
  // 8 MiB from a generator with a fixed seed, so runs repeat. Random bytes do not compress, which
  // keeps the archive over 8 MiB.
  std::string blob(8 << 20, '\0');
  std::mt19937 random(19);
  for (char& c : blob) c = static_cast<char>(random());
  const std::string archive = kestrune::testing::tar_gz({
      {.path = "Kestrune", .kind = TarEntry::Kind::Directory, .mode = 0755},
      {.path = "Kestrune/Kestrune", .content = "1.0.3", .mode = 0755},
      {.path = "Kestrune/blob", .content = blob},
  });
  ASSERT_GT(archive.size(), std::size_t{8} << 20);
  const auto key = kestrune::testing::release_test_key();
  server_.serve("/big.tar.gz",
                Reply{.body = archive, .framing = kestrune::testing::Framing::Chunked, .piece_size = 64 << 10});
  auto run = kestrune::testing::run_download_driver(
      DOWNLOAD_DRIVER,
      {std::to_string(ADDRESS_SPACE), "archive", std::to_string(MAX_UPDATE_ARCHIVE_BYTES), server_.url("/big.tar.gz"),
       kestrune::testing::minisign(archive, key), key.public_base64, install_.dir().string()});
  // An empty error means download, signature check and install all succeeded inside the driver.
  EXPECT_EQ(run.error, "") << run.output;
  EXPECT_TRUE(run.complete);
  EXPECT_EQ(read_file(install_.dir() / "Kestrune"), "1.0.3");
  // Compared with == inside EXPECT_TRUE, so a failure does not print two 8 MiB strings.
  EXPECT_TRUE(read_file(install_.dir() / "blob") == blob);
}

// The key id of a public-key file's comment ("... public key 20AE0C7A9871971"),
// which the signing tool prints without leading zeros, in our 16-digit form.
std::string printed_key_id(const std::string& public_key_file) {
  // The comment is the first line of the public-key file.
  std::string_view comment = std::string_view(public_key_file).substr(0, public_key_file.find('\n'));
  // The id is the last word after a space. With no space, rfind gives npos, and npos + 1 wraps to
  // 0, so the whole line is taken.
  std::string_view id = comment.substr(comment.rfind(' ') + 1);
  // Left-pads with zeros to 16 digits, so "20AE0C7A9871971" (15 digits) becomes
  // "020AE0C7A9871971". Longer ids are left as they are, since min clamps the padding at zero.
  return std::string(16 - std::min<std::size_t>(16, id.size()), '0') + std::string(id);
}

TEST(SelfUpdateSignature, VerifiesMinisignSignatures) {
  using kestrune::testing::minisign;
  using kestrune::testing::signature_lines;
  using kestrune::testing::signature_text;
  ScopedTempDir keys;
  const auto key = kestrune::testing::release_test_key();
  // A second key made in the temporary directory. Its public file gives the id the error must
  // print.
  const auto other = kestrune::testing::generate_minisign_key(keys.path());
  const std::string archive = app_archive("1.0.3");
  std::string tampered = archive;
  // One flipped bit in the middle: the data's hash changes, but the signature still parses.
  tampered[tampered.size() / 2] ^= 0x01;
  auto with_comment = [&](const std::string& comment) {
    auto lines = signature_lines(minisign(archive, key));
    // Only the trusted-comment line is replaced and nothing is re-signed. The data's signature
    // still verifies, and the comment's own signature then fails.
    lines[2] = "trusted comment: " + comment;
    return signature_text(lines);
  };

  struct Case {
    std::string_view name;
    std::string data;
    std::string signature;
    std::string pubkey;
    std::string expected;  // empty: verifies
  };
  // Prehashed and legacy signatures must both verify. A version in the trusted comment must match
  // the one asked for, and "v1.0.3" matches 1.0.3.
  const Case cases[] = {
      {"prehashed", archive, minisign(archive, key), key.public_base64, ""},
      {"legacy", archive, minisign(archive, key, {.legacy = true}), key.public_base64, ""},
      {"signed version matches", archive, minisign(archive, key, {.trusted_comment = "timestamp:1\tversion:v1.0.3"}),
       key.public_base64, ""},
      {"signed for another version", archive,
       minisign(archive, key, {.trusted_comment = "timestamp:1\tfile:x\tversion:1.0.4"}), key.public_base64,
       std::string(MISMATCH)},
      {"tampered archive", tampered, minisign(archive, key), key.public_base64,
       "the update's signature does not verify"},
      {"tampered archive, legacy", tampered, minisign(archive, key, {.legacy = true}), key.public_base64,
       "the update's signature does not verify"},
      {"another key", archive, minisign(archive, other), key.public_base64,
       fmt::format("the signature's key id {} does not match the public key's F05D767258573DB8",
                   printed_key_id(read_file(keys.path() / "other.pub")))},
      {"trusted comment changed", archive, with_comment("timestamp:1\tversion:1.0.3"), key.public_base64,
       "the trusted comment's signature does not verify"},
      {"signature not base64", archive, "%%%%", key.public_base64, "invalid signature: not base64"},
      {"signature too short", archive, kestrune::testing::base64("c\nRUQ=\nt\nx\n"), key.public_base64,
       "invalid signature: expected 74 bytes, got 2"},
      {"public key cut short", archive, minisign(archive, key), kestrune::testing::base64("comment\n"),
       "invalid public key: missing the key line"},
  };
  // Every case asks for version 1.0.3, the version MISMATCH and the "signed version matches" case
  // rely on.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(verify_signature(bytes_of(c.data), c.signature, c.pubkey, "1.0.3")), c.expected) << c.name;
}

TEST(SelfUpdateInstall, ReplacesTheInstallDirectory) {
  // The install starts as 1.0.2 with an old.txt beside the executable.
  AppInstall install;
  ASSERT_TRUE(install_archive(bytes_of(app_archive("1.0.3")), install.dir(), "Kestrune"));
  EXPECT_EQ(read_file(install.dir() / "Kestrune"), "1.0.3");
  EXPECT_EQ(read_file(install.dir() / "resources" / "VERSION"), "1.0.3");
  // old.txt was in the previous install only, so its absence shows the directory was replaced
  // whole, not merged into.
  EXPECT_FALSE(fs::exists(install.dir() / "old.txt"));
  // Zero-initialised, so the mode is never read unset if stat fails.
  struct stat st {};
  ASSERT_EQ(::stat((install.dir() / "Kestrune").c_str(), &st), 0);
  // The archive's 0755 mode must survive the install, or the relaunch could not run the new
  // executable.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // No staging or parked directory is left beside the install.
  install.expect_alone();
}

TEST(SelfUpdateInstall, AFailedInstallLeavesTheOldOne) {
  using Kind = TarEntry::Kind;
  const TarEntry dir{.path = "Kestrune/", .kind = Kind::Directory, .mode = 0755};
  const TarEntry exe{.path = "Kestrune/Kestrune", .content = "1.0.3", .mode = 0755};
  // Incompressible, so that half the archive ends inside the executable.
  std::mt19937 random(7);
  // 64 KiB from a fixed seed, so the cut-short archive below runs out inside the executable's
  // data, not between entries.
  std::string noise(64 * 1024, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  const std::string big =
      kestrune::testing::tar_gz({dir, {.path = "Kestrune/Kestrune", .content = noise, .mode = 0755}});
  struct Case {
    std::string_view name;
    std::string archive;
    std::string expected;
  };
  // Each entry that would write outside the application directory is refused. That covers a parent
  // path, an absolute path, a path through a link the archive itself made, a hard link to a target
  // outside the tree, one to an entry not yet extracted, or one to its own link, and a directory
  // entry over such a link. The expected text names the entry's path, or the hard link's target.
  const Case cases[] = {
      {"parent path", kestrune::testing::tar_gz({dir, exe, {.path = "Kestrune/../../evil", .content = "x"}}),
       "unpack the update: unsafe path `Kestrune/../../evil`"},
      {"absolute path", kestrune::testing::tar_gz({dir, exe, {.path = "/tmp/kestrune-evil", .content = "x"}}),
       "unpack the update: unsafe path `/tmp/kestrune-evil`"},
      {"through its own link",
       kestrune::testing::tar_gz({dir,
                                  exe,
                                  {.path = "Kestrune/up", .content = "../..", .kind = Kind::Symlink},
                                  {.path = "Kestrune/up/evil", .content = "x"}}),
       "unpack the update: unsafe path `Kestrune/up/evil`"},
      {"two directories", kestrune::testing::tar_gz({dir, exe, {.path = "Other/x", .content = "x"}}),
       "the update archive must hold one application directory"},
      {"empty archive", kestrune::testing::tar_gz({}), "the update archive must hold one application directory"},
      {"no executable", kestrune::testing::tar_gz({dir, {.path = "Kestrune/readme", .content = "x"}}),
       "the update has no `Kestrune` executable"},
      {"hard link out of the tree",
       kestrune::testing::tar_gz(
           {dir, exe, {.path = "Kestrune/passwd", .content = "/etc/passwd", .kind = Kind::Hardlink}}),
       "unpack the update: unsafe path `/etc/passwd`"},
      {"hard link to a later entry",
       kestrune::testing::tar_gz(
           {dir, {.path = "Kestrune/copy", .content = "Kestrune/Kestrune", .kind = Kind::Hardlink}, exe}),
       "unpack the update: unsafe path `Kestrune/Kestrune`"},
      {"hard link to its own link",
       kestrune::testing::tar_gz({dir,
                                  exe,
                                  {.path = "Kestrune/up", .content = "..", .kind = Kind::Symlink},
                                  {.path = "Kestrune/copy", .content = "Kestrune/up", .kind = Kind::Hardlink}}),
       "unpack the update: unsafe path `Kestrune/up`"},
      // A directory entry would keep the link in place and lead the next entry through it.
      {"directory over its own link",
       kestrune::testing::tar_gz({dir,
                                  exe,
                                  {.path = "Kestrune/up", .content = "../..", .kind = Kind::Symlink},
                                  {.path = "Kestrune/up/", .kind = Kind::Directory, .mode = 0755},
                                  {.path = "Kestrune/up/evil", .content = "x"}}),
       "unpack the update: unsafe path `Kestrune/up/`"},
      {"not an archive", "hello", "unpack the update: Unrecognized archive format"},
      // libarchive reports no message for this one.
      {"gzip header and nothing else", std::string("\x1f\x8b\x08\x00\x00qpikes\x00\x00", 13),
       "unpack the update: damaged archive"},
      {"cut short", big.substr(0, big.size() / 2), "unpack the update: truncated gzip input"},
  };
  // A fresh install per case, since each must leave 1.0.2 exactly as it was.
  for (const Case& c : cases) {
    AppInstall install;
    EXPECT_EQ(error_of(install_archive(bytes_of(c.archive), install.dir(), "Kestrune")), c.expected) << c.name;
    install.expect_untouched();
  }
  // The absolute-path case must not have written its file even outside the install.
  EXPECT_FALSE(fs::exists("/tmp/kestrune-evil"));
}

// The top entry a link to a directory that looks like an application: the
// install directory would become that link.
TEST(SelfUpdateInstall, RefusesALinkAsTheApplication) {
  using Kind = TarEntry::Kind;
  // A real directory shaped like an application. A link to it must not become the install.
  ScopedTempDir elsewhere;
  kestrune::testing::write_file(elsewhere.path() / "app" / "Kestrune", "1.0.3");
  const std::string target = (elsewhere.path() / "app").string();
  struct Case {
    std::string_view name;
    std::vector<TarEntry> entries;
  };
  // An absolute link, a link spelled with "./" and a trailing slash, and a plain file as the top
  // entry all get the same refusal.
  const Case cases[] = {
      {"absolute", {{.path = "Kestrune", .content = target, .kind = Kind::Symlink}}},
      {"trailing slash", {{.path = "./Kestrune/", .content = target, .kind = Kind::Symlink}}},
      {"a file", {{.path = "Kestrune", .content = "1.0.3", .mode = 0755}}},
  };
  for (const Case& c : cases) {
    AppInstall install;
    EXPECT_EQ(error_of(install_archive(bytes_of(kestrune::testing::tar_gz(c.entries)), install.dir(), "Kestrune")),
              "the update archive must hold one application directory")
        << c.name;
    install.expect_untouched();
    // symlink_status does not follow links, so this fails if the install directory was turned into
    // a link.
    EXPECT_EQ(fs::symlink_status(install.dir()).type(), fs::file_type::directory) << c.name;
  }
  // The link's target is left as it was.
  EXPECT_EQ(kestrune::testing::read_file(elsewhere.path() / "app" / "Kestrune"), "1.0.3");
}

// Hard links between files of the application, as the archiving tool makes
// them for files that share an inode: ours built in memory, and one the real
// `tar` made.
TEST(SelfUpdateInstall, InstallsHardLinksInsideTheApplication) {
  using Kind = TarEntry::Kind;
  ScopedTempDir work;
  const fs::path app = work.path() / "Kestrune";
  kestrune::testing::write_file(app / "Kestrune", "1.0.3");
  fs::permissions(app / "Kestrune", fs::perms(0755));
  fs::create_directories(app / "lib");
  // Two names for one inode, so tar stores the second as a hard-link entry to the first.
  fs::create_hard_link(app / "Kestrune", app / "lib" / "Kestrune-helper");
  {
    // Run from the work directory, so the archive's paths begin with the application directory's
    // name.
    kestrune::testing::ChildProcess tar({.argv = {"tar", "-czf", "update.tar.gz", "Kestrune"}, .cwd = work.path()});
    auto status = tar.wait_for(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  const std::string by_tar = kestrune::testing::read_file(work.path() / "update.tar.gz");
  const std::string ours = kestrune::testing::tar_gz(
      {{.path = "Kestrune/", .kind = Kind::Directory, .mode = 0755},
       {.path = "Kestrune/Kestrune", .content = "1.0.3", .mode = 0755},
       {.path = "Kestrune/lib/Kestrune-helper", .content = "Kestrune/Kestrune", .kind = Kind::Hardlink},
       {.path = "Kestrune/lib/again", .content = "./Kestrune//lib/Kestrune-helper", .kind = Kind::Hardlink}});
  for (const std::string& archive : {by_tar, ours}) {
    AppInstall install;
    ASSERT_EQ(error_of(install_archive(bytes_of(archive), install.dir(), "Kestrune")), "");
    EXPECT_EQ(read_file(install.dir() / "lib" / "Kestrune-helper"), "1.0.3");
    // The same file, so hard links are recreated as links, not written as copies.
    EXPECT_TRUE(fs::equivalent(install.dir() / "Kestrune", install.dir() / "lib" / "Kestrune-helper"));
    install.expect_alone();
  }
}

// The order of the durable steps of one install, traced by `strace` on this
// test binary running ReplacesTheInstallDirectory: the new application is
// on disk (its file system synced) before the swap names it, and the swap
// (its directory synced) before the install returns.
TEST(SelfUpdateInstall, TheNewApplicationIsDurableBeforeTheSwap) {
  ScopedTempDir work;
  const fs::path trace = work.path() / "trace";
  int status = 0;
  {
    // -f follows child processes and -y prints each descriptor's path, which lets the checks below
    // pick out the syncfs of the staged application. The traced program is this binary, running
    // only ReplacesTheInstallDirectory.
    kestrune::testing::ChildProcess strace(
        {.argv = {"strace", "-f", "-y", "-e", "trace=syncfs,fsync,fdatasync,renameat2,rename,renameat", "-o",
                  trace.string(), fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=SelfUpdateInstall.ReplacesTheInstallDirectory"},
         // The leak checker cannot run under a tracer (sanitizer builds).
         .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
         .output = work.path() / "output"});
    auto waited = strace.wait_for(60s);
    ASSERT_TRUE(waited);
    status = *waited;
  }
  // Skipped only when the run failed and left no trace, for example where tracing is not
  // permitted. A failure with a trace still fails the test.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !fs::exists(trace))
    GTEST_SKIP() << "strace cannot trace here: " << read_file(work.path() / "output");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(work.path() / "output");
  // The steps that name the update's staging place or the install's parent.
  std::vector<std::string> steps;
  const std::string traced = read_file(trace);
  for (std::string_view line : kestrune::split_lines(traced)) {
    // Only calls that returned 0 count.
    if (line.find(" = 0") == std::string_view::npos) continue;
    // The path printed with -y for the syncfs descriptor ends in the staged application.
    if (line.find("syncfs(") != std::string_view::npos &&
        line.find(".Kestrune.update/Kestrune>") != std::string_view::npos)
      steps.push_back("sync the new application");
    else if (line.find("renameat2(") != std::string_view::npos &&
             line.find("RENAME_EXCHANGE") != std::string_view::npos)
      steps.push_back("swap");
    else if (line.find("fsync(") != std::string_view::npos && line.find("kestrune-tmp-") != std::string_view::npos &&
             line.find("Kestrune") == std::string_view::npos)
      steps.push_back("sync the parent");
  }
  // An exact list: any reordering, or an extra successful step of these kinds, fails.
  EXPECT_EQ(steps, (std::vector<std::string>{"sync the new application", "swap", "sync the parent"})) << traced;
}

// A file system without the exchange where nothing can be moved onto the
// install directory's name any more (a full disk): the update's rename
// fails and so does the way back. The old application, the only copy of
// the launcher left, is kept where the error record says, and a later
// attempt leaves it there too.
TEST(SelfUpdateInstall, KeepsTheOldApplicationWhenItCannotGoBack) {
  AppInstall install;
  const fs::path parent = install.dir().parent_path();
  // Lists every directory beside the install whose name starts with the parked-copy prefix.
  auto parked = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(parent))
      if (entry.path().filename().string().starts_with(".Kestrune.previous-")) found.push_back(entry.path());
    return found;
  };
  kestrune::testing::LogCapture logs;
  // With the exchange refused, the install falls back to plain renames, and ENOSPC on every rename
  // onto the install path makes both the update's move and the move back fail.
  rename_refused_target = install.dir().string();
  exchange_refused = true;
  rename_error = ENOSPC;
  const std::string failed = error_of(install_archive(bytes_of(app_archive("1.0.3")), install.dir(), "Kestrune"));
  // rename_error is cleared at once so later steps can rename freely. The exchange stays refused
  // for the loop below.
  rename_error = 0;
  EXPECT_EQ(failed, "replace " + install.dir().string() + ": No space left on device");
  const std::vector<fs::path> kept = parked();
  // Exactly one parked copy. It must still hold the old executable and old.txt.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0] / "Kestrune"), "1.0.2");
  EXPECT_EQ(read_file(kept[0] / "old.txt"), "old");
  // One error record, naming both where the old application now lies and the cause.
  const auto records = logs.records("shell::self_update");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kestrune::log::Level::Error);
  EXPECT_THAT(records[0].message, HasSubstr(kept[0].string()));
  EXPECT_THAT(records[0].message, HasSubstr("No space left on device"));

  // With and without the exchange: no install directory to swap with.
  for (bool exchange : {false, true}) {
    // The false pass refuses the exchange and the true pass allows it. Neither may park another
    // copy, since no install directory exists to move.
    exchange_refused = !exchange;
    EXPECT_THAT(error_of(install_archive(bytes_of(app_archive("1.0.3")), install.dir(), "Kestrune")),
                HasSubstr("replace " + install.dir().string() + ": "));
    EXPECT_EQ(parked(), kept) << "exchange " << exchange;
    EXPECT_EQ(read_file(kept[0] / "Kestrune"), "1.0.2");
  }
  // Cleared so other tests in this binary see the real renameat2.
  exchange_refused = false;
}

// An application directory named "old", installed or in the update: the
// update replaces the installed one whole and leaves nothing beside it.
TEST(SelfUpdateInstall, ReplacesAnApplicationNamedOld) {
  using Kind = TarEntry::Kind;
  // "old" appears as the installed name, the update's name, or both. The update also holds an
  // inner "old" directory, so a staging or parking name built from "old" could clash.
  const std::pair<std::string, std::string> cases[] = {{"old", "old"}, {"Kestrune", "old"}, {"old", "Kestrune"}};
  for (const auto& [installed, updated] : cases) {
    SCOPED_TRACE(installed + " updated from " + updated);
    ScopedTempDir parent;
    const fs::path dir = parent.path() / installed;
    kestrune::testing::write_file(dir / "Kestrune", "1.0.2");
    kestrune::testing::write_file(dir / "old.txt", "1.0.2");
    const std::string archive =
        kestrune::testing::tar_gz({{.path = updated + "/", .kind = Kind::Directory, .mode = 0755},
                                   {.path = updated + "/Kestrune", .content = "1.0.3", .mode = 0755},
                                   {.path = updated + "/old/Kestrune", .content = "inner"}});
    ASSERT_EQ(error_of(install_archive(bytes_of(archive), dir, "Kestrune")), "");
    EXPECT_EQ(read_file(dir / "Kestrune"), "1.0.3");
    EXPECT_EQ(read_file(dir / "old" / "Kestrune"), "inner");
    EXPECT_FALSE(fs::exists(dir / "old.txt"));
    std::vector<std::string> beside;
    // Only the installed name may remain: no staged update, no parked previous copy.
    for (const auto& entry : fs::directory_iterator(parent.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{installed});
  }
}

// The same on a file system without the atomic exchange, as `strace` makes
// it answer EINVAL for this test binary running the test above: the update
// goes in by two renames, the old application parked where no name of the
// update can clash with it.
TEST(SelfUpdateInstall, ReplacesAnApplicationNamedOldWithoutTheExchange) {
  ScopedTempDir work;
  const fs::path trace = work.path() / "trace";
  int status = 0;
  {
    // The injection fails every renameat2 in the traced run, the exchange included, so each
    // install must finish by plain renames.
    kestrune::testing::ChildProcess strace(
        {.argv = {"strace", "-f", "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL", "-o", trace.string(),
                  fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=SelfUpdateInstall.ReplacesAnApplicationNamedOld"},
         .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
         .output = work.path() / "output"});
    auto waited = strace.wait_for(60s);
    ASSERT_TRUE(waited);
    status = *waited;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !fs::exists(trace))
    GTEST_SKIP() << "strace cannot trace here: " << read_file(work.path() / "output");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(work.path() / "output");
  // Each of the three installs asked for the exchange and was refused.
  std::size_t refused = 0;
  const std::string traced = read_file(trace);
  for (std::string_view line : kestrune::split_lines(traced))
    if (line.find("RENAME_EXCHANGE") != std::string_view::npos && line.find("(INJECTED)") != std::string_view::npos)
      ++refused;
  // ReplacesAnApplicationNamedOld runs three installs, each asking for the exchange once.
  EXPECT_EQ(refused, 3u) << traced;
}

TEST_F(SelfUpdate, DownloadsVerifiesAndInstalls) {
  const std::string archive = app_archive("1.0.3");
  const std::string signature = kestrune::testing::minisign(archive, kestrune::testing::release_test_key());
  serve_manifest(200,
                 json::to_compact(
                     {{"version", "1.0.3"}, {"url", server_.url("/Kestrune-1.0.3.tar.gz")}, {"signature", signature}}));
  struct Case {
    std::string_view name;
    Reply reply;
    std::chrono::milliseconds timeout;
    std::string expected;  // empty: installed; else a part of the error
  };
  std::string tampered = archive;
  // Flipping a bit of the last byte damages the archive's end while the signature still parses.
  tampered.back() ^= 0x01;
  // The too-slow case sends 16-byte pieces 50 ms apart, so 300 ms allows only about six pieces,
  // under 100 bytes, before the limit ends the download.
  const Case cases[] = {
      {"not found", {.status = 404, .body = "gone"}, 5s, "Download request failed with status: 404 Not Found"},
      {"tampered", {.body = tampered}, 5s, "the update's signature does not verify"},
      {"too slow", {.body = archive, .piece_size = 16, .piece_delay = 50ms}, 300ms, "Operation timed out after"},
      {"installed", {.body = archive}, 5s, ""},
  };
  for (const Case& c : cases) {
    server_.serve("/Kestrune-1.0.3.tar.gz", c.reply);
    auto update = check(updater(c.timeout));
    // check is run per case so each case's timeout reaches the download.
    ASSERT_TRUE(update && *update) << c.name;
    std::size_t received = 0;
    int finished = 0;
    // The progress callback adds up each piece's size; the second callback counts completions.
    auto installed = download_and_install(
        **update, [&](std::size_t piece, std::optional<std::uint64_t>) { received += piece; }, [&] { ++finished; });
    if (!c.expected.empty()) {
      ASSERT_FALSE(installed) << c.name;
      EXPECT_THAT(installed.error(), HasSubstr(c.expected)) << c.name;
      install_.expect_untouched();
      continue;
    }
    ASSERT_TRUE(installed) << installed.error();
    // Progress must account for every byte of the body, and completion must be reported exactly
    // once.
    EXPECT_EQ(received, archive.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(read_file(install_.dir() / "Kestrune"), "1.0.3");
    install_.expect_alone();
  }
  // The archive download asks for octet-stream, unlike the JSON manifest fetch.
  EXPECT_EQ(server_.requests().back().headers.find("Accept")->second, "application/octet-stream");
}

TEST(SelfUpdateUpdater, MadeFromTheRunningApplication) {
  Context context;
  context.config.identity = {.product_name = "Kestrune", .main_binary_name = "Kestrune", .version = "1.0.2"};
  context.package_info.version = SemanticVersion{.major = 1, .minor = 0, .patch = 2};
  // Each call copies the base context, sets the updater plugin's settings and builds with a fake
  // backend. That backend's resource directory is expected back as the install directory.
  auto with = [&](json::Value settings) {
    Context c = context;
    c.config.plugins["updater"] = std::move(settings);
    auto fake = std::make_shared<FakeBackend>();
    fake->set_resource_dir("/opt/Kestrune");
    auto application = Builder(fake).updater().build(c);
    // The timeout is passed in here, not read from the settings, and comes back unchanged.
    return make_updater(application->handle(), 60s);
  };
  const std::string pubkey = kestrune::testing::release_test_key().public_base64;
  auto updater = with({{"endpoints", {"https://h/updater/latest.json"}}, {"pubkey", pubkey}});
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->endpoints, std::vector<std::string>{"https://h/updater/latest.json"});
  EXPECT_EQ(updater->current_version, "1.0.2");
  EXPECT_EQ(updater->timeout, 60s);
  EXPECT_EQ(updater->install_dir, "/opt/Kestrune");
  EXPECT_EQ(updater->executable_name, "Kestrune");

  // An empty endpoint list is refused when the Updater is made, before any request.
  EXPECT_EQ(with({{"endpoints", json::Value::array()}, {"pubkey", pubkey}}).error(),
            "no update endpoint is configured");
  // A pubkey without a key line is rejected here too, with the same text verify_signature gives.
  EXPECT_EQ(with({{"endpoints", {"e"}}, {"pubkey", "a2V5"}}).error(), "invalid public key: missing the key line");
}

}  // namespace
}  // namespace shell
