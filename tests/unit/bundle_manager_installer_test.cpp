/*
 * Exercises the bundle installer by building ZIP archives in memory with build_zip and passing
 * them to install_zip through the fixture's install helper, which holds BUNDLE_OP. Each test then
 * checks the returned bundle, the files under the data directory's "bundles" folder, the active
 * and pending pointer files, captured log records and the Progress events the installer reported.
 * The fixture keeps those events in a list, so tests compare whole sequences, and an empty list
 * shows that no extraction began. LargeArchiveTest reuses the fixture with archives big enough for
 * extraction on several threads, and SeedTest drives install_seed from a temporary resources
 * directory.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "bundle_manager/installer.h"
#include "bundle_manager/store.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

namespace kestrune::bundle_manager {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::build_zip;
using kestrune::testing::LogCapture;
using kestrune::testing::read_file;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::unix_attributes;
using kestrune::testing::write_file;
using kestrune::testing::ZIP_HOST_MSDOS;
using kestrune::testing::ZIP_HOST_UNIX;
using kestrune::testing::ZipEntry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The one event every extracting install reports here; tests compare recorded progress lists
// against it.
const Progress INSTALLING{Progress::Installing{}};

// Returns 0 when stat fails, so a wrong or missing path shows up as a mode mismatch of 0 rather
// than an error.
std::uint32_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Keeps permission and setuid/setgid/sticky bits and drops the file-type bits, e.g. a regular
  // file with 0100755 gives 0755, so tests can see special bits being stripped.
  return info.st_mode & 07777;
}

// Every path under `dir`, relative to it, directories with a trailing "/".
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // The iteration order is unspecified, so callers compare with unordered matchers or against a
  // single entry.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // e.g. a file at dir/bin/tool gives "bin/tool" and its parent gives "bin/".
    out.push_back(fs::relative(entry.path(), dir).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// Paths come from TempHomeTest's data_dir(), so every test starts with its own empty home and data
// directory.
class InstallerTest : public kestrune::testing::TempHomeTest {
 protected:
  fs::path bundles() const { return data_dir() / "bundles"; }
  fs::path staging() const { return bundles() / "staging"; }

  // Holds BUNDLE_OP across the whole call, as SeedTest's helper does, and appends every reported
  // event to progress.
  Result<Bundle> install(std::string_view version, const std::string& archive, Activate activate = Activate::Yes) {
    auto bytes = bytes_of(archive);
    MutexLock lock(BUNDLE_OP);
    return install_zip(version, bytes, activate, [this](Progress p) { progress.push_back(std::move(p)); });
  }
  // A minimal bundle whose server.js names its version.
  static std::string bundle_zip(std::string_view tag, std::vector<ZipEntry> more = {}) {
    // server.js goes first, so later checks that staging holds only server.js show extraction
    // stopped at the next entry.
    more.insert(more.begin(), ZipEntry{.name = "server.js", .content = std::string(tag)});
    return build_zip(more);
  }
  // Raw pointer text, so tests can check byte for byte that a pointer was not rewritten.
  std::string pointer(std::string_view file) const { return read_file(data_dir() / file); }

  // Accumulates across installs in one test; tests clear it before the calls they inspect.
  std::vector<Progress> progress;
};

TEST_F(InstallerTest, InstallsWithActivation) {
  // The expected tree shows how names are treated: "a/./b" lands at a/b, "x//y" at x/y, bin/ is
  // created without its own entry, and "dir\\" becomes a directory whose name holds the backslash.
  auto archive = build_zip({
      {.name = "server.js", .content = "engine"},
      {.name = "lib/"},
      {.name = "lib/a.js", .content = "a", .deflate = false},
      {.name = "bin/tool", .content = "tool"},  // no directory entry for bin
      {.name = "a/./b", .content = "b"},
      {.name = "x//y", .content = "y"},
      {.name = "dir\\"},  // a backslash is an ordinary character here
  });
  // Constructed just before the install, so only that install's records are checked.
  LogCapture logs;
  auto bundle = install("1.4.0", archive);
  ASSERT_TRUE(bundle) << bundle.error();
  fs::path dir = bundles() / "v1.4.0";
  EXPECT_EQ(*bundle, (Bundle{.version = "1.4.0", .path = dir}));
  EXPECT_THAT(progress, ElementsAre(INSTALLING));
  EXPECT_THAT(tree(dir), UnorderedElementsAreArray({"server.js", "lib/", "lib/a.js", "bin/", "bin/tool", "a/", "a/b",
                                                    "x/", "x/y", "dir\\/"}));
  EXPECT_EQ(read_file(dir / "bin/tool"), "tool");
  // After success no staging directory is left.
  EXPECT_FALSE(fs::exists(staging()));
  // With Activate::Yes the active pointer names the new bundle and no pending pointer is written.
  EXPECT_EQ(installed_bundle(), bundle.value());
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_THAT(logs.records("kestrune_lib::bundle_manager"),
              ElementsAre(testing::LogRecord{log::Level::Info, "kestrune_lib::bundle_manager",
                                             "bundle installed and active: v1.4.0"}));
}

TEST_F(InstallerTest, InstallsAsPending) {
  // Activating 1.0 first gives the non-activating install an active pointer it must leave alone.
  ASSERT_TRUE(install("1.0", bundle_zip("one")));
  std::string active = pointer("active.json");
  LogCapture logs;
  auto bundle = install("1.1", bundle_zip("two"), Activate::No);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(pending_bundle(), bundle.value());
  // Activate::No writes only pending.json; active.json is unchanged byte for byte.
  EXPECT_EQ(pointer("active.json"), active);
  EXPECT_EQ(logs.records("kestrune_lib::bundle_manager")[0].message, "bundle downloaded, waiting for refresh: v1.1");
}

TEST_F(InstallerTest, ActiveVersionIsReturnedWithoutTouchingAnything) {
  auto first = install("1.0", bundle_zip("one"));
  ASSERT_TRUE(first);
  std::string active = pointer("active.json");
  // Cleared so only events of the repeated calls count.
  progress.clear();
  // Not even a ZIP archive: nothing is extracted.
  for (Activate activate : {Activate::Yes, Activate::No}) {
    // "not a zip" would fail if it were opened, so getting the first bundle back in both modes
    // shows that reinstalling the active version returns before the archive is read.
    EXPECT_EQ(install("1.0", "not a zip", activate), first);
  }
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(pointer("active.json"), active);
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(InstallerTest, RefusesToReplaceTheRunningBundleUnderAnotherVersion) {
  ASSERT_TRUE(install("2.0", bundle_zip("two")));
  // The active pointer now says 1.9 but points at the v2.0 directory, so installing 2.0 would
  // overwrite the running bundle even though the versions differ.
  ASSERT_TRUE(set_active({.version = "1.9", .path = bundles() / "v2.0"}));
  progress.clear();
  auto refused = install("2.0", bundle_zip("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to replace the running bundle");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(read_file(bundles() / "v2.0/server.js"), "two");
  // 1.9 is the active version by the pointer, so its bundle, with path v2.0, is returned and
  // "other" is not extracted.
  EXPECT_EQ(install("1.9", bundle_zip("other")), (Bundle{.version = "1.9", .path = bundles() / "v2.0"}));
}

// A pointer edited by hand may end the running bundle's directory in "/".
TEST_F(InstallerTest, RunningBundleIsRecognisedWhateverItsPointerEndsWith) {
  ASSERT_TRUE(install("2.0", bundle_zip("two")));
  // "public" must exist for the "/public/.." suffix to lead back to v2.0.
  fs::create_directories(bundles() / "v2.0" / "public");
  for (const char* suffix : {"/", "/.", "//", "/./", "/public/.."}) {
    ASSERT_TRUE(set_active({.version = "1.9", .path = (bundles() / "v2.0").string() + suffix}));
    auto refused = install("2.0", bundle_zip("new"));
    // A success becomes the string "installed", so the comparison fails readably instead of
    // calling error() on a success.
    EXPECT_EQ(refused ? "installed" : refused.error(), "refusing to replace the running bundle") << suffix;
    EXPECT_EQ(read_file(bundles() / "v2.0/server.js"), "two") << suffix;
  }
}

TEST_F(InstallerTest, PendingPointerFollowsInstalls) {
  ASSERT_TRUE(install("1.1", bundle_zip("first", {{.name = "old.js", .content = "x"}}), Activate::No));
  ASSERT_TRUE(install("1.1", bundle_zip("second"), Activate::No));
  EXPECT_EQ(read_file(bundles() / "v1.1/server.js"), "second");
  EXPECT_FALSE(fs::exists(bundles() / "v1.1/old.js"));  // the pending directory is replaced whole
  EXPECT_EQ(pending_bundle()->version, "1.1");

  ASSERT_TRUE(install("1.2", bundle_zip("other")));  // another version: the pending pointer stays
  EXPECT_EQ(pending_bundle()->version, "1.1");
  ASSERT_TRUE(install("1.1", bundle_zip("third")));  // the pending version itself: the pointer goes
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_EQ(installed_bundle()->version, "1.1");
}

TEST_F(InstallerTest, EarlyFailuresLeaveEverythingUntouched) {
  // The version is checked before anything is created on disk: the data directory does not exist
  // afterwards.
  auto result = install("1.0 beta", bundle_zip("x"));
  EXPECT_EQ(result.error(), "invalid bundle version \"1.0 beta\"");
  EXPECT_FALSE(fs::exists(data_dir()));
  // A regular file at .local/share makes creating the bundles directory fail; the error carries
  // the step name before the system message.
  write_file(home() / ".local/share", "");
  result = install("1.0", bundle_zip("x"));
  EXPECT_EQ(result.error(), "create bundles dir: Not a directory");
  // Both failures come before the Installing event.
  EXPECT_TRUE(progress.empty());
}

TEST_F(InstallerTest, ArchiveWithoutTopLevelServerJsIsRefused) {
  // No top-level regular server.js: only a nested one, no entries at all, and a directory named
  // server.js.
  const std::string archives[] = {
      build_zip({{.name = "app/server.js", .content = "x"}}),
      build_zip({}),
      build_zip({{.name = "server.js/"}}),
  };
  for (const auto& archive : archives) {
    auto result = install("1.4.0", archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "bundle v1.4.0 has no server.js");
    // Unlike the extraction failures below, this refusal leaves no staging directory, no bundle
    // directory and no pointer.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(bundles() / "v1.4.0"));
    EXPECT_FALSE(fs::exists(data_dir() / "active.json"));
  }
}

TEST_F(InstallerTest, BytesThatAreNotAZipArchive) {
  // The bytes start with a local-header signature but hold no archive; Installing was already
  // reported, and staging exists but is empty.
  auto result = install("1.0", "PK\x03\x04 but nothing else follows");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "zip open: Not a zip archive");
  EXPECT_THAT(progress, ElementsAre(INSTALLING));
  EXPECT_TRUE(fs::is_empty(staging()));
}

// Hostile names never produce a file outside "staging"; the entries before
// them stay there until the next install empties it.
TEST_F(InstallerTest, ZipSlipIsRejected) {
  // An absolute path inside the test home, so an escape would show as a file beside ".local".
  fs::path escape = home() / "escaped";
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"../evil", "zip slip rejected: ../evil"},
      {"a/../../b", "zip slip rejected: a/../../b"},
      {"a/..", "zip slip rejected: a/.."},
      {"/etc/x", "zip slip rejected: /etc/x"},
      {escape.string(), "zip slip rejected: " + escape.string()},
      {"//" + escape.string(), "zip slip rejected: //" + escape.string()},
      {"../evil/", "zip slip rejected: ../evil/"},
  };
  for (const auto& c : cases) {
    // after.js follows the hostile entry; its absence from staging shows extraction stopped at the
    // rejected name.
    auto result = install("1.0", bundle_zip("x", {{.name = c.name, .content = "evil"}, {.name = "after.js"}}));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_THAT(tree(staging()), ElementsAre("server.js")) << c.name;
  }
  // After all cases nothing but staging/server.js exists: no bundle directory and no pointer.
  EXPECT_THAT(tree(data_dir()),
              UnorderedElementsAreArray({"bundles/", "bundles/staging/", "bundles/staging/server.js"}));
  // Every path in the home starts with ".local", so "escaped" was not created.
  EXPECT_THAT(tree(home()), ::testing::Each(::testing::StartsWith(".local")));
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(InstallerTest, AbsoluteNameInsideStagingIsAccepted) {
  fs::create_directories(staging());
  // canonical() requires staging to exist, which is why it was created above; the absolute name
  // resolves inside staging and is extracted as server.js.
  fs::path inside = fs::canonical(staging()) / "server.js";
  ASSERT_TRUE(install("1.0", build_zip({{.name = inside.string(), .content = "ok"}})));
  EXPECT_EQ(read_file(bundles() / "v1.0/server.js"), "ok");
}

// The rows show the rules: no attributes gives 0644; Unix attributes give their mode without
// setuid/setgid/sticky bits (0106755 gives 0755); MS-DOS bit 0x20 gives 0664, bit 0x01 removes
// write (0444), bit 0x10 gives 0775; host 10 uses Unix bits only when they are present. A file
// named exactly spawn-helper has 0755 ORed in: 0664 becomes 0775, a read-only DOS 0444 becomes
// 0755, while spawn-helper.sh stays 0644.
TEST_F(InstallerTest, ModesFromHostSystemAndAttributes) {
  struct Case {
    const char* name;
    std::uint8_t host;
    std::uint32_t attributes;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"plain", ZIP_HOST_UNIX, 0, 0644},
      {"dos-zero", ZIP_HOST_MSDOS, 0, 0644},
      {"rw", ZIP_HOST_UNIX, unix_attributes(0100644), 0644},
      {"private", ZIP_HOST_UNIX, unix_attributes(0100600), 0600},
      {"group", ZIP_HOST_UNIX, unix_attributes(0100664), 0664},
      {"exec", ZIP_HOST_UNIX, unix_attributes(0100755), 0755},
      {"setuid", ZIP_HOST_UNIX, unix_attributes(0106755), 0755},
      {"sticky", ZIP_HOST_UNIX, unix_attributes(0101777), 0777},
      {"dos-archive", ZIP_HOST_MSDOS, 0x20, 0664},
      {"dos-readonly", ZIP_HOST_MSDOS, 0x21, 0444},
      {"dos-dirbit", ZIP_HOST_MSDOS, 0x10, 0775},
      {"dos-dirbit-readonly", ZIP_HOST_MSDOS, 0x11, 0555},
      {"ntfs-no-mode", 10, 0x20, 0644},
      {"ntfs-mode", 10, unix_attributes(0100600) | 0x20, 0600},
      {"spawn-helper.sh", ZIP_HOST_UNIX, 0, 0644},
      {"a/spawn-helper", ZIP_HOST_UNIX, 0, 0755},
      {"node_modules/x/bin/spawn-helper", ZIP_HOST_UNIX, unix_attributes(0100644), 0755},
      {"b/spawn-helper", ZIP_HOST_UNIX, unix_attributes(0100600), 0755},
      {"c/spawn-helper", ZIP_HOST_UNIX, unix_attributes(0100664), 0775},
      {"d/spawn-helper", ZIP_HOST_MSDOS, 0x01, 0755},
  };
  std::vector<ZipEntry> entries;
  for (const auto& c : cases)
    entries.push_back({.name = c.name, .content = c.name, .host = c.host, .attributes = c.attributes});
  auto bundle = install("1.0", bundle_zip("x", entries));
  ASSERT_TRUE(bundle) << bundle.error();
  // A missing file reads as mode 0, so a misplaced entry fails here too.
  for (const auto& c : cases) EXPECT_EQ(mode_of(bundle->path / c.name), c.mode) << c.name << std::oct;
}

// Each link is named in a warning, so that a publisher finds the files
// that did not stay links; a file of another host with the same bits is none.
TEST_F(InstallerTest, SymlinkEntryBecomesAPlainFile) {
  LogCapture logs;
  // All three carry symlink type bits, but only the two from a Unix host are links; the MS-DOS
  // entry with the same bits is an ordinary file and gets no warning.
  auto bundle = install(
      "1.0",
      bundle_zip("x",
                 {{.name = "link", .content = "/etc/passwd", .attributes = unix_attributes(0120777)},
                  {.name = "lib/current", .content = "v2", .attributes = unix_attributes(0120755)},
                  {.name = "dos", .content = "x", .host = ZIP_HOST_MSDOS, .attributes = unix_attributes(0120777)}}));
  ASSERT_TRUE(bundle) << bundle.error();
  // symlink_status looks at the entry itself, so this proves no link to /etc/passwd was made.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bundle->path / "link")));
  EXPECT_EQ(read_file(bundle->path / "link"), "/etc/passwd");
  EXPECT_EQ(read_file(bundle->path / "lib/current"), "v2");
  std::vector<std::string> warnings;
  // Only warnings are collected; the Info message about the install is left out.
  for (const auto& record : logs.records("kestrune_lib::bundle_manager"))
    if (record.level == log::Level::Warn) warnings.push_back(record.message);
  EXPECT_THAT(warnings,
              ElementsAre("bundle entry link is a symbolic link: installed as a plain file holding its target",
                          "bundle entry lib/current is a symbolic link: installed as a plain file holding "
                          "its target"));
}

TEST_F(InstallerTest, NamesThatAreNotUtf8AreReadAsCodePage437) {
  // The first name is not valid UTF-8 and is read as code page 437 into the name checked below;
  // the second is valid UTF-8 and is kept unchanged.
  auto bundle = install(
      "1.0", bundle_zip("x", {{.name = "caf\x82.txt", .content = "1"}, {.name = "na\xc3\xafve.txt", .content = "2"}}));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(read_file(bundle->path / "caf\xc3\xa9.txt"), "1");
  EXPECT_EQ(read_file(bundle->path / "na\xc3\xafve.txt"), "2");
}

// Valid UTF-8 is kept whatever it holds; anything else is code page 437
// with its lower half as ASCII.
TEST_F(InstallerTest, NameDecodingAtTheEdges) {
  struct Case {
    std::string stored, decoded;
  };
  const Case cases[] = {
      {"a\x01z.txt", "a\x01z.txt"},                                          // a control byte in valid UTF-8
      {"\xc3\xa9\x02.txt", "\xc3\xa9\x02.txt"},                              // ... beside a multi-byte character
      {"x\x01\x82\x7f.txt", "x\x01\xc3\xa9\x7f.txt"},                        // not UTF-8: the lower half stays ASCII
      {"\xed\xa0\x80.txt", "\xcf\x86\xc3\xa1\xc3\x87.txt"},                  // an encoded surrogate is not UTF-8
      {"\xc0\xaf.txt", "\xe2\x94\x94\xc2\xbb.txt"},                          // nor is an overlong form
      {"\xf4\x90\x80\x80.txt", "\xe2\x8c\xa0\xc3\x89\xc3\x87\xc3\x87.txt"},  // nor a code point above U+10FFFF
  };
  std::vector<ZipEntry> entries;
  // Each file holds its stored name, so finding those bytes at the decoded name proves which entry
  // landed there.
  for (const auto& c : cases) entries.push_back({.name = c.stored, .content = c.stored});
  auto bundle = install("1.0", bundle_zip("x", entries));
  ASSERT_TRUE(bundle) << bundle.error();
  for (const auto& c : cases) EXPECT_EQ(read_file(bundle->path / c.decoded), c.stored) << c.decoded;
}

TEST_F(InstallerTest, DamagedEntriesStopTheInstall) {
  struct Case {
    ZipEntry entry;
    std::string error;
  };
  // A CRC fault in a deflated and in a stored entry, and an encrypted entry with no password
  // available.
  const Case cases[] = {
      {{.name = "bad.txt", .content = std::string(5000, 'z'), .corrupt_crc = true}, "extract file: CRC error"},
      {{.name = "bad.txt", .content = "stored", .deflate = false, .corrupt_crc = true}, "extract file: CRC error"},
      {{.name = "secret.txt", .content = "s", .encrypted = true}, "zip entry: No password provided"},
  };
  for (const auto& c : cases) {
    auto result = install(
        "1.0", bundle_zip("x", {{.name = "a.txt", .content = "a"}, c.entry, {.name = "c.txt", .content = "c"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    auto left = tree(staging());
    // Entries before the damaged one were written and the one after it was not; the damaged file
    // itself may or may not be present, hence a superset check.
    EXPECT_THAT(left, ::testing::IsSupersetOf({"server.js", "a.txt"}));
    EXPECT_THAT(left, ::testing::Not(::testing::Contains("c.txt")));
    EXPECT_FALSE(fs::exists(data_dir() / "active.json"));
  }
  // The next install starts from an empty staging directory.
  ASSERT_TRUE(install("1.0", bundle_zip("x")));
  // Only server.js: nothing from the failed attempts was carried into the bundle.
  EXPECT_THAT(tree(bundles() / "v1.0"), ElementsAre("server.js"));
}

// Archives with megabytes of content are extracted on several threads; the
// outcome must be the one of extracting entry after entry.
class LargeArchiveTest : public InstallerTest {
 protected:
  // 24 files of 1 MiB each, 24 MiB of content in all.
  static constexpr int FILES = 24;
  // server.js, then FILES files of 1 MiB: entry i + 1 is big/i.
  static std::vector<ZipEntry> big_entries() {
    std::vector<ZipEntry> entries{{.name = "server.js", .content = "x"}};
    for (int i = 0; i < FILES; ++i) {
      entries.push_back(
          {.name = fmt::format("big/{}", i), .content = std::string(1 << 20, static_cast<char>('a' + i))});
    }
    return entries;
  }
};

TEST_F(LargeArchiveTest, ExtractsEverything) {
  auto entries = big_entries();
  // Index 7 is big/6 because server.js sits at index 0; big/5 next to it must keep the default
  // 0644.
  entries[7].attributes = unix_attributes(0100600);
  // Added after the big entries, it still gets the spawn-helper mode 0755.
  entries.push_back({.name = "lib/spawn-helper", .content = "h"});
  auto bundle = install("1.0", build_zip(entries));
  ASSERT_TRUE(bundle) << bundle.error();
  for (int i = 0; i < FILES; ++i) {
    ASSERT_EQ(read_file(bundle->path / fmt::format("big/{}", i)), entries[i + 1].content) << i;
  }
  EXPECT_EQ(mode_of(bundle->path / "big/6"), 0600u);
  EXPECT_EQ(mode_of(bundle->path / "big/5"), 0644u);
  EXPECT_EQ(mode_of(bundle->path / "lib/spawn-helper"), 0755u);
}

TEST_F(LargeArchiveTest, TheLowestFailingEntryIsReported) {
  auto entries = big_entries();
  // Index 15 is big/14 and index 9 is big/8; the CRC error of the lower one must be reported,
  // whichever thread fails first.
  entries[15].encrypted = true;   // big/14
  entries[9].corrupt_crc = true;  // big/8
  // A zip-slip name after every big entry.
  entries.push_back({.name = "../evil", .content = "evil"});
  auto result = install("1.0", build_zip(entries));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "extract file: CRC error");
  // Every entry before the failing one was written.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(staging() / fmt::format("big/{}", i))) << i;
  // That is where "../evil" would land relative to staging.
  EXPECT_FALSE(fs::exists(bundles() / "evil"));

  // Removing each fault in turn exposes the next one in archive order: the encrypted big/14, then
  // the hostile name at the end.
  entries[9].corrupt_crc = false;
  result = install("1.0", build_zip(entries));
  EXPECT_EQ(result.error(), "zip entry: No password provided");
  entries[15].encrypted = false;
  result = install("1.0", build_zip(entries));
  EXPECT_EQ(result.error(), "zip slip rejected: ../evil");
  // With only the last entry failing, all 24 big files were written first.
  for (int i = 0; i < FILES; ++i) EXPECT_TRUE(fs::exists(staging() / fmt::format("big/{}", i))) << i;
  EXPECT_FALSE(fs::exists(bundles() / "evil"));
}

TEST_F(LargeArchiveTest, LaterEntriesOfTheSameTargetWin) {
  auto entries = big_entries();
  // A slow entry and a quick one for the same file, next to each other.
  entries.insert(entries.begin() + 1,
                 {{.name = "dup", .content = std::string(4 << 20, 'a')}, {.name = "./dup", .content = "later"}});
  // big/4 is a regular file, so its parent directory cannot be made; this makes the install fail
  // and leaves staging to inspect.
  entries.push_back({.name = "big/4/x", .content = "under a file"});
  auto result = install("1.0", build_zip(entries));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "mkdir parent: Not a directory");
  // 5 bytes is the length of "later", the last entry for that file.
  EXPECT_EQ(fs::file_size(staging() / "dup"), 5u);  // not the 4 MiB entry, not a mix
  EXPECT_EQ(read_file(staging() / "dup").substr(0, 5), "later");
}

TEST_F(InstallerTest, InfoZipArchive) {
  ScopedTempDir source;
  // The spawn-helper file is written with 0644 and must come out 0755.
  const std::pair<const char*, fs::perms> files[] = {
      {"server.js", fs::perms(0644)},
      {"bin/run", fs::perms(0755)},
      {"secret.key", fs::perms(0600)},
      {"node_modules/pty/build/Release/spawn-helper", fs::perms(0644)},
  };
  for (const auto& [name, perms] : files) {
    // Each file holds its own name.
    write_file(source.path() / name, name);
    fs::permissions(source.path() / name, perms);
  }
  fs::path zip = source.path() / "bundle.zip";
  // -X leaves out zip's extra file attributes, so the modes come only from the external attributes
  // the tool stores.
  std::string command =
      fmt::format("cd '{}' && zip -q -r -X bundle.zip server.js bin secret.key node_modules", source.path().string());
  // The test needs the zip command; without it the command fails and so does this assertion.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto bundle = install("3.0.0", read_file(zip));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(mode_of(bundle->path / "server.js"), 0644u);
  EXPECT_EQ(mode_of(bundle->path / "bin/run"), 0755u);
  EXPECT_EQ(mode_of(bundle->path / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(bundle->path / "node_modules/pty/build/Release/spawn-helper"), 0755u);
  EXPECT_EQ(read_file(bundle->path / "bin/run"), "bin/run");
}

TEST_F(InstallerTest, MsDosArchive) {
  auto bundle =
      install("1.0", build_zip({
                         {.name = "server.js", .content = "x", .host = ZIP_HOST_MSDOS, .attributes = 0x20},
                         {.name = "docs/", .host = ZIP_HOST_MSDOS, .attributes = 0x10},
                         {.name = "docs/README.TXT", .content = "r", .host = ZIP_HOST_MSDOS, .attributes = 0x21},
                         {.name = "frozen/", .host = ZIP_HOST_MSDOS, .attributes = 0x11},
                         {.name = "frozen/a.txt", .content = "a", .host = ZIP_HOST_MSDOS, .attributes = 0x20},
                     }));
  ASSERT_TRUE(bundle) << bundle.error();
  // Bit 0x20 gives 0664 and 0x21, read-only, gives 0444.
  EXPECT_EQ(mode_of(bundle->path / "server.js"), 0664u);
  EXPECT_EQ(mode_of(bundle->path / "docs/README.TXT"), 0444u);
  // Directory entries get no mode of their own, so read-only folders stay usable.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // "frozen" carries 0x11 but is created with 0777 less the umask, which lets a.txt be written
  // into it.
  EXPECT_EQ(mode_of(bundle->path / "frozen"), 0777u & ~mask);
  EXPECT_EQ(read_file(bundle->path / "frozen/a.txt"), "a");
}

class SeedTest : public InstallerTest {
 protected:
  // install_seed with Activate::Yes under BUNDLE_OP, recording progress like install.
  Result<std::optional<Bundle>> install_from(const fs::path& resources) {
    MutexLock lock(BUNDLE_OP);
    return install_seed(resources, Activate::Yes, [this](Progress p) { progress.push_back(std::move(p)); });
  }
  ScopedTempDir resources;
  // The seed-bundle candidate directly under the resources directory.
  fs::path seed() const { return resources.path() / "seed-bundle"; }
};

TEST_F(SeedTest, NoSeedIsNotAnError) {
  auto result = install_from(resources.path());
  ASSERT_TRUE(result) << result.error();
  // A missing seed gives success with no bundle and reports no progress.
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(progress.empty());
}

TEST_F(SeedTest, InstallsTheSeed) {
  // The trailing newline is trimmed: the bundle's version is "2.0.1".
  write_file(seed() / "version", "2.0.1\n");
  write_file(seed() / "bundle.zip", bundle_zip("seed"));
  auto result = install_from(resources.path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Bundle{.version = "2.0.1", .path = bundles() / "v2.0.1"}));
  // Preparing, carrying the seed's version, comes before Installing.
  EXPECT_THAT(progress, ElementsAre(Progress{Progress::Preparing{"2.0.1"}}, INSTALLING));
  EXPECT_EQ(installed_bundle(), result->value());

  progress.clear();  // the same seed again: only the preparing event
  // The same result is returned without extracting again, since 2.0.1 is already active.
  EXPECT_EQ(install_from(resources.path()), result);
  EXPECT_THAT(progress, ElementsAre(Progress{Progress::Preparing{"2.0.1"}}));
}

TEST_F(SeedTest, Failures) {
  write_file(seed() / "version", "1.0 beta");
  write_file(seed() / "bundle.zip", bundle_zip("seed"));
  auto result = install_from(resources.path());
  // An invalid version is refused before Preparing is reported.
  EXPECT_EQ(result.error(), "shipped bundle has an invalid version");
  EXPECT_TRUE(progress.empty());

  write_file(seed() / "version", "1.0");
  fs::remove(seed() / "bundle.zip");
  // A regular file whose reading fails, whoever runs the test.
  fs::create_symlink("/proc/self/mem", seed() / "bundle.zip");
  result = install_from(resources.path());
  // A read failure comes after Preparing was reported, and it is reported with the step name in
  // front.
  EXPECT_EQ(result.error(), "read shipped bundle: Input/output error");
  EXPECT_THAT(progress, ElementsAre(Progress{Progress::Preparing{"1.0"}}));
}

}  // namespace
}  // namespace kestrune::bundle_manager
