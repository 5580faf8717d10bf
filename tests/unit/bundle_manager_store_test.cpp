/*
 * Tests the bundle store: where the data directory lies and how an earlier one is moved, creating
 * the bundles root, validating and ordering versions, writing and reading the active and pending
 * pointer files, and finding the seed bundle. Pointer writes are checked for exact text, escaping
 * and error messages, and for keeping the previous pointer when the writer crashes before renaming
 * or its write fails. Those two cases run in a forked child, limited by a seccomp filter or a
 * file-size limit, and the parent then reads the pointer back. Reads are checked to give no
 * bundle, without logging, for damaged or oversized pointer files, and to warn on every read of a
 * pointer whose directory lacks a server.js file.
 */
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "bundle_manager/store.h"
#include "support/bundles.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace kestrune::bundle_manager {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::LogCapture;
using kestrune::testing::read_file;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::write_file;

class StoreTest : public kestrune::testing::TempHomeTest {
 protected:
  // A bundle directory under "bundles" holding server.js.
  static fs::path bundle_dir(std::string_view version) { return kestrune::testing::make_bundle(version).path; }
  std::string pointer_text(std::string_view version, const fs::path& dir) {
    // The exact four-line pointer format; doubled braces are literal braces for fmt, and the path
    // goes in unescaped, so callers pass paths without quotes or backslashes.
    return fmt::format("{{\n  \"version\": \"{}\",\n  \"path\": \"{}\"\n}}\n", version, dir.string());
  }
};

TEST_F(StoreTest, DataDirIsResolvedWithoutCreatingIt) {
  auto dir = app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  // Resolving the path does not create it: .local does not exist afterwards.
  EXPECT_EQ(*dir, home() / ".local/share" / identity::APP_IDENTIFIER);
  EXPECT_FALSE(fs::exists(home() / ".local"));
}

TEST_F(StoreTest, DataDirFollowsAbsoluteXdgDataHomeOnly) {
  setenv("XDG_DATA_HOME", (home() / "xdg").c_str(), 1);
  EXPECT_EQ(*app_data_dir(), home() / "xdg" / identity::APP_IDENTIFIER);
  // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(*app_data_dir(), home() / ".local/share" / identity::APP_IDENTIFIER);
  // Unset again so later tests in this process see the default.
  unsetenv("XDG_DATA_HOME");
}

TEST_F(StoreTest, EarlierDataDirIsMovedWithItsContents) {
  fs::path earlier = home() / ".local/share" / identity::EARLIER_APP_IDENTIFIER;
  write_file(earlier / "active.json", "old pointer");
  // The first resolve moves the earlier directory to the new place with its contents.
  ASSERT_TRUE(app_data_dir());
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(read_file(data_dir() / "active.json"), "old pointer");
}

TEST_F(StoreTest, EarlierDataDirStaysWhenBothExist) {
  fs::path earlier = home() / ".local/share" / identity::EARLIER_APP_IDENTIFIER;
  write_file(earlier / "active.json", "old");
  write_file(data_dir() / "active.json", "new");
  // When both exist, neither is touched.
  ASSERT_TRUE(app_data_dir());
  EXPECT_EQ(read_file(earlier / "active.json"), "old");
  EXPECT_EQ(read_file(data_dir() / "active.json"), "new");
}

TEST_F(StoreTest, EmptyHomeFallsBackToTheUserDatabase) {
  setenv("HOME", "", 1);
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // An empty HOME falls back to the home directory in the user database.
  EXPECT_EQ(*app_data_dir(), fs::path(entry->pw_dir) / ".local/share" / identity::APP_IDENTIFIER);
}

TEST_F(StoreTest, BundlesRootIsCreatedEveryTime) {
  auto root = bundles_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, data_dir() / "bundles");
  EXPECT_TRUE(fs::is_directory(*root));
  // Removing the whole data directory shows the next call recreates it.
  fs::remove_all(data_dir());
  EXPECT_TRUE(bundles_root());
  EXPECT_TRUE(fs::is_directory(*root));
}

TEST_F(StoreTest, BundlesRootReportsTheSystemMessage) {
  // A regular file at the data directory's path makes creation fail, with the step name before the
  // system message.
  write_file(data_dir(), "a file where the data directory should be");
  auto root = bundles_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "create bundles dir: Not a directory");
}

TEST(ValidateVersion, AcceptsAndRejects) {
  struct Case {
    std::string version;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {std::string(64, 'a'), ""},
      {"a_b+c-d.e", ""},
      {"1.4.0", ""},
      {"", "invalid bundle version \"\""},
      {std::string(65, 'a'), "invalid bundle version \"" + std::string(65, 'a') + "\""},
      {"1.0/2", "invalid bundle version \"1.0/2\""},
      {"1.0 beta", "invalid bundle version \"1.0 beta\""},
      {"1.0\xc3\xa9", "invalid bundle version \"1.0\xc3\xa9\""},
      {"..\\x", "invalid bundle version \"..\\\\x\""},
      {"a\"b", "invalid bundle version \"a\\\"b\""},
      {std::string("a\n\r\t\0b", 6), "invalid bundle version \"a\\n\\r\\t\\0b\""},
      {"a\x1b"
       "b\x7f",
       "invalid bundle version \"a\\u{1b}b\\u{7f}\""},
  };
  for (const auto& c : cases) {
    auto result = validate_version(c.version);
    if (c.error.empty()) EXPECT_TRUE(result) << c.version << ": " << result.error();
    else EXPECT_EQ(result ? "" : result.error(), c.error);
  }
}

TEST(VersionLt, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool lower;
  };
  // The rows show the order: dot-separated parts compared as numbers ("1.2" below "1.10"), missing
  // or empty parts counting as 0 ("1..2" is 1,0,2, above 1,0,1; "1.0" equals "1.0.0"), a leading
  // zero ignored ("01" equals "1"), and a pre-release tag not lowering a version.
  const Case cases[] = {
      {"1.2", "1.10", true},
      {"1.2", "1.2.1", true},
      {"1.2.0", "1.2", false},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3+7", "1.2.4-rc.1", true},
      {"01.2", "1.2", false},
      {"1.x", "1.0", false},
      {"2", "1.9.9", false},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"1.1", "1.1", false},
      {"", "0.1", true},
      {"1..2", "1.0.1", false},
      {"1.0.1", "1..2", true},
      // A part too large for 64 bits counts as 0.
      {"99999999999999999999", "1", true},
      {"18446744073709551615", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_lt(c.a, c.b), c.lower) << c.a << " < " << c.b;
}

TEST_F(StoreTest, WriteActiveWritesTheFourLines) {
  // Holds BUNDLE_OP while calling the lower-level writers directly.
  MutexLock lock(BUNDLE_OP);
  fs::path dir = data_dir() / "bundles" / "v1.4.0";
  ASSERT_TRUE(write_active("1.4.0", dir));
  EXPECT_EQ(read_file(data_dir() / "active.json"),
            "{\n  \"version\": \"1.4.0\",\n  \"path\": \"" + dir.string() + "\"\n}\n");
  ASSERT_TRUE(write_active("2", "/x"));
  EXPECT_EQ(read_file(data_dir() / "active.json"), "{\n  \"version\": \"2\",\n  \"path\": \"/x\"\n}\n");
  ASSERT_TRUE(write_pending("3", "/y"));
  EXPECT_EQ(read_file(data_dir() / "pending.json"), "{\n  \"version\": \"3\",\n  \"path\": \"/y\"\n}\n");
  // Only the two pointer files: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("active.json", "pending.json"));
}

TEST_F(StoreTest, WrittenPointerEscapesAndReplacesInvalidUtf8) {
  MutexLock lock(BUNDLE_OP);
  // The quote is escaped and the invalid byte replaced by the three-byte sequence shown.
  ASSERT_TRUE(write_active("1", fs::path("/a\"b/\xff")));
  EXPECT_EQ(read_file(data_dir() / "active.json"),
            "{\n  \"version\": \"1\",\n  \"path\": \"/a\\\"b/\xef\xbf\xbd\"\n}\n");
}

TEST_F(StoreTest, WritePointerReportsTheFailedStep) {
  MutexLock lock(BUNDLE_OP);
  // A file at .local/share stops creation of the data directory; that step is named in the error.
  write_file(home() / ".local/share", "not a directory");
  auto result = write_active("1.0", "/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "create data dir: Not a directory");

  fs::remove(home() / ".local/share");
  // Failing the final replacement gives the bare system message with no step name.
  fs::create_directories(data_dir() / "pending.json");  // a directory cannot be replaced by a file
  result = write_pending("1.0", "/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
}

TEST_F(StoreTest, PointerRoundTrip) {
  fs::path dir = bundle_dir("1.4.0");
  // Both directories hold server.js, so both pointers read back.
  ASSERT_TRUE(set_active({.version = "1.4.0", .path = dir}));
  ASSERT_TRUE(set_pending({.version = "1.5.0", .path = bundle_dir("1.5.0")}));
  EXPECT_EQ(installed_bundle(), (Bundle{.version = "1.4.0", .path = dir}));
  EXPECT_EQ(pending_bundle()->version, "1.5.0");
}

TEST_F(StoreTest, UnusablePointerFilesReadAsNoBundleSilently) {
  fs::path dir = bundle_dir("1.0");
  std::string good = pointer_text("1.0", dir);
  // Empty, cut in half, no path, a numeric version, trailing bytes, a duplicated key, an array,
  // invalid UTF-8 and deeply nested values.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),  // left half-written by an interrupted writer
      "{\"version\": \"1.0\"}",
      fmt::format("{{\"version\": 1, \"path\": \"{}\"}}", dir.string()),
      good + "x",
      fmt::format("{{\"version\": \"1.0\", \"version\": \"1.0\", \"path\": \"{}\"}}", dir.string()),
      "[\"1.0\"]",
      fmt::format("{{\"version\": \"1.0\xff\", \"path\": \"{}\"}}", dir.string()),
      // Nested past the reader's limit, in an ignored key and in a read one.
      fmt::format("{{\"version\": \"1.0\", \"path\": \"{}\", \"x\": {}{}}}", dir.string(), std::string(20'000, '['),
                  std::string(20'000, ']')),
      fmt::format("{{\"version\": {}{}, \"path\": \"{}\"}}", std::string(20'000, '['), std::string(20'000, ']'),
                  dir.string()),
  };
  LogCapture logs;
  for (const auto& text : cases) {
    write_file(data_dir() / "active.json", text);
    EXPECT_EQ(installed_bundle(), std::nullopt) << text;
  }
  // Sparse, far past any pointer's size: refused unread, never thrown.
  for (const char* name : {"active.json", "pending.json"}) {
    write_file(data_dir() / name, good);
    // Extends the file to 2 GiB without writing data, for both pointers.
    ASSERT_EQ(::truncate((data_dir() / name).c_str(), off_t{2} << 30), 0);
  }
  EXPECT_EQ(installed_bundle(), std::nullopt);
  EXPECT_EQ(pending_bundle(), std::nullopt);
  fs::remove(data_dir() / "pending.json");
  fs::remove(data_dir() / "active.json");
  EXPECT_EQ(installed_bundle(), std::nullopt);
  // Called with std::nullopt, pointer_bundle also gives no bundle.
  EXPECT_EQ(pointer_bundle(std::nullopt, "cached"), std::nullopt);
  // None of the unusable files logged anything.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(StoreTest, PointerIsTrustedWhenItsDirectoryHoldsServerJs) {
  fs::path outside = home() / "elsewhere";
  write_file(outside / "server.js", "");
  // Unknown keys may repeat and carry any value, and the version is not validated on read; only a
  // duplicated key that is read ("version" above) spoils the pointer.
  write_file(data_dir() / "active.json",
             fmt::format("{{\"extra\": [1], \"version\": \"not a version!\", \"extra\": {{\"a\": 1, \"a\": 2}}, "
                         "\"path\": \"{}\"}}",
                         outside.string()));
  // The directory lies outside "bundles", yet holding server.js is enough.
  EXPECT_EQ(installed_bundle(), (Bundle{.version = "not a version!", .path = outside}));
}

TEST_F(StoreTest, PointerWithoutServerJsLogsEveryRead) {
  fs::path no_script = data_dir() / "bundles" / "v1.0";
  fs::create_directories(no_script);
  fs::path script_dir = data_dir() / "bundles" / "v2.0";
  // A directory named server.js does not count.
  fs::create_directories(script_dir / "server.js");  // a directory, not a file
  write_file(data_dir() / "active.json", pointer_text("1.0", no_script));
  write_file(data_dir() / "pending.json", pointer_text("2.0", script_dir));

  LogCapture logs;
  EXPECT_EQ(installed_bundle(), std::nullopt);
  EXPECT_EQ(installed_bundle(), std::nullopt);
  EXPECT_EQ(pending_bundle(), std::nullopt);
  EXPECT_EQ(pending_other_than("1.0"), std::nullopt);
  auto warn = [](std::string message) {
    return kestrune::testing::LogRecord{log::Level::Warn, "kestrune_lib::bundle_manager", std::move(message)};
  };
  std::string cached = fmt::format("cached bundle has no server.js ({}); ignoring pointer", no_script.string());
  std::string pending = fmt::format("pending bundle has no server.js ({}); ignoring pointer", script_dir.string());
  // Each read warns again: two reads of active.json give two warnings, and pending_bundle and
  // pending_other_than each warn once.
  EXPECT_THAT(logs.records(), ::testing::ElementsAre(warn(cached), warn(cached), warn(pending), warn(pending)));
  // The unusable pointer is left in place.
  EXPECT_TRUE(fs::exists(data_dir() / "active.json"));
}

// What a hand-edited pointer's directory stands for among the entries of
// "bundles": prune and install spare the running bundle by this name.
TEST(DirectoryName, NamesTheDirectoryThePathReaches) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Lexical normalisation: trailing slashes, "." and "x/.." collapse; a path that climbs past its
  // start, or one that is only "/", "." or "..", names nothing.
  const Case cases[] = {
      {"/d/bundles/v1.0", "v1.0"},
      {"/d/bundles/v1.0/", "v1.0"},
      {"/d/bundles/v1.0//", "v1.0"},
      {"/d/bundles/v1.0/.", "v1.0"},
      {"/d/bundles/v1.0/./", "v1.0"},
      {"/d/bundles/v1.0/public/..", "v1.0"},
      {"/d/bundles/v1.0/public/../", "v1.0"},
      {"/d/bundles/v0.9/../v1.0", "v1.0"},
      {"/d/bundles/v1.0/..", "bundles"},
      {"v1.0", "v1.0"},
      {"bundles/v1.0/", "v1.0"},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {"..", ""},
      {"/..", ""},
      {"v1.0/../..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(directory_name(c.path), fs::path(c.name)) << '"' << c.path << '"';
}

TEST_F(StoreTest, PendingOtherThan) {
  EXPECT_EQ(pending_other_than("1.0"), std::nullopt);
  write_file(data_dir() / "pending.json", pointer_text("1.1", bundle_dir("1.1")));
  // The pending version is returned only when it differs from the one given.
  EXPECT_EQ(pending_other_than("1.0"), "1.1");
  EXPECT_EQ(pending_other_than("1.1"), std::nullopt);
  EXPECT_EQ(pending_other_than("1.1.0"), "1.1");  // byte for byte, not by order
}

TEST_F(StoreTest, ClearPending) {
  MutexLock lock(BUNDLE_OP);
  clear_pending();  // nothing to remove: nothing happens
  write_file(data_dir() / "pending.json", "x");
  clear_pending();
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
}

TEST_F(StoreTest, SeedIsNewer) {
  struct Case {
    const char* pending;  // nullptr: none
    const char* current;
    const char* seed;
    bool newer;
  };
  // The seed must be above the current version and, when a pending pointer exists, above the
  // pending version too: with 1.2 pending and 1.0 current, 1.1 is not newer, while 1.3 is.
  const Case cases[] = {
      {nullptr, "1.0", "1.1", true}, {"1.2", "1.0", "1.1", false},   {"0.9", "1.0", "1.1", true},
      {"1.2", "1.0", "1.3", true},   {nullptr, "1.1", "1.1", false}, {nullptr, "1.2", "1.1", false},
  };
  for (const auto& c : cases) {
    fs::remove(data_dir() / "pending.json");
    // bundle_dir gives the pending pointer a directory with server.js, so it is read.
    if (c.pending) write_file(data_dir() / "pending.json", pointer_text(c.pending, bundle_dir(c.pending)));
    EXPECT_EQ(seed_is_newer(c.current, c.seed), c.newer) << c.pending << " " << c.current << " " << c.seed;
  }
}

TEST(SeedDir, PrefersResourcesAndSkipsIncompleteCandidates) {
  ScopedTempDir resources;
  fs::path first = resources.path() / "resources" / "seed-bundle";
  fs::path second = resources.path() / "seed-bundle";
  // The first candidate is resources/seed-bundle and the second seed-bundle; each needs both a
  // version file and a bundle.zip that is not a directory.
  EXPECT_EQ(find_seed_dir(resources.path()), std::nullopt);
  write_file(first / "version", "1.0");
  write_file(second / "version", "2.0");
  write_file(second / "bundle.zip", "zip");
  // The first candidate lacks bundle.zip, so the second is chosen.
  EXPECT_EQ(find_seed_dir(resources.path()), second);
  write_file(first / "bundle.zip", "zip");
  // Once complete, the first candidate wins.
  EXPECT_EQ(find_seed_dir(resources.path()), first);
  fs::remove(second / "bundle.zip");
  fs::create_directories(second / "bundle.zip");
  fs::remove(first / "bundle.zip");
  EXPECT_EQ(find_seed_dir(resources.path()), std::nullopt);  // a directory named bundle.zip does not count
}

TEST(SeedDir, Version) {
  ScopedTempDir resources;
  fs::path seed = resources.path() / "seed-bundle";
  write_file(seed / "bundle.zip", "zip");
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // White space is trimmed, including the Unicode spaces in the third row, and what remains must
  // be a valid version.
  const Case cases[] = {
      {"2.0.1\n", "2.0.1"},
      {" \t2.0.1\r\n\n", "2.0.1"},
      {"\xc2\xa0"
       "2.0.1\xe3\x80\x80",
       "2.0.1"},  // Unicode white space
      {"2.0.1 beta", std::nullopt},
      {"", std::nullopt},
      {"2.0.\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(seed / "version", c.text);
    EXPECT_EQ(seed_version(resources.path()), c.version) << c.text;
  }
  write_file(seed / "version", "2.0.1\n");
  ASSERT_EQ(::truncate((seed / "version").c_str(), off_t{2} << 30), 0);  // sparse
  // A 2 GiB version file is refused.
  EXPECT_EQ(seed_version(resources.path()), std::nullopt);
  fs::remove(seed / "version");
  EXPECT_EQ(seed_version(resources.path()), std::nullopt);
}

// set_active takes BUNDLE_OP itself: while the test holds it the writer blocks, and after release
// it finishes.
TEST_F(StoreTest, SetActiveWaitsForBundleOp) {
  std::atomic<bool> done = false;
  std::thread writer;
  {
    MutexLock lock(BUNDLE_OP);
    writer = std::thread([&] {
      EXPECT_TRUE(set_active({.version = "1.0", .path = "/x"}));
      done = true;
    });
    // 100 ms gives the writer time to get through if it did not wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_FALSE(fs::exists(data_dir() / "active.json"));
  }
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(fs::exists(data_dir() / "active.json"));
}

// Runs `body` in a child process and returns how the child ended. The child
// allocates and writes files, which is safe only in a copy of a process with
// no other thread: a lock another thread held at the fork stays held for ever
// in the child.
template <class F>
int in_child(F body) {
  std::error_code ec;
  // /proc/self/task holds one entry per thread of this process.
  auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
  if (ec || threads != 1) {
    ADD_FAILURE() << "fork with " << threads << " threads running";
    return -1;
  }
  pid_t pid = fork();
  // _exit skips exit handlers and test teardown in the child; body's return value becomes the exit
  // status.
  if (pid == 0) _exit(body());
  int status = 0;
  // The raw status is returned for the WIF macros.
  waitpid(pid, &status, 0);
  return status;
}

#if defined(__x86_64__)
// Makes the calling process die at its next rename: a crash after the new
// pointer was written in full but before it took the pointer's place.
void die_at_rename() {
  // Loads the system call number, jumps to the kill instruction for rename, renameat and
  // renameat2, and allows every other call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  // PR_SET_NO_NEW_PRIVS is what lets an unprivileged process install the filter; exit code 100 on
  // failure makes the caller's WIFSIGNALED check fail.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    _exit(100);
}

TEST_F(StoreTest, CrashBeforeRenameKeepsTheOldPointer) {
  fs::path old_dir = bundle_dir("1.0");
  ASSERT_TRUE(set_active({.version = "1.0", .path = old_dir}));
  std::string before = read_file(data_dir() / "active.json");

  // The child writes the new pointer and is killed at the rename with SIGSYS.
  int status = in_child([&] {
    die_at_rename();
    (void)set_active({.version = "2.0", .path = bundle_dir("2.0")});
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
  // The old pointer survives the crash unchanged.
  EXPECT_EQ(read_file(data_dir() / "active.json"), before);
  EXPECT_EQ(installed_bundle(), (Bundle{.version = "1.0", .path = old_dir}));

  // The leftover of the crash does not stand in the way of the next write.
  ASSERT_TRUE(set_active({.version = "2.0", .path = data_dir() / "bundles" / "v2.0"}));
  EXPECT_EQ(installed_bundle()->version, "2.0");
}
#endif

TEST_F(StoreTest, FullDiskKeepsTheOldPointer) {
  fs::path old_dir = bundle_dir("1.0");
  ASSERT_TRUE(set_active({.version = "1.0", .path = old_dir}));
  std::string before = read_file(data_dir() / "active.json");

  // A file-size limit below the new pointer's length fails its write the way
  // a full disk would.
  int status = in_child([&] {
    // Ignoring SIGXFSZ makes the oversized write fail with "File too large" instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // 10 bytes is shorter than any pointer text.
    rlimit limit{.rlim_cur = 10, .rlim_max = RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = set_active({.version = "2.0", .path = "/somewhere/else"});
    // The child exits 0 only when set_active failed with exactly that message.
    return !result && result.error() == "File too large" ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent still reads the old pointer.
  EXPECT_EQ(read_file(data_dir() / "active.json"), before);
  EXPECT_EQ(installed_bundle(), (Bundle{.version = "1.0", .path = old_dir}));
}

}  // namespace
}  // namespace kestrune::bundle_manager
