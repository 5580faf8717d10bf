// The whole-file reader and the replacing writer.
#include "base/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/temp_home.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::write_file;

// What read_whole_file gives for each kind of path: its content or its
// error text. Reading /proc/self/mem from offset 0 (never mapped) fails with
// EIO, as a failing disk would; a FIFO without a writer would block a plain
// open for ever. A sparse file of 2 GiB would throw if it were allocated; a
// file of /proc reports size 0, so only the read itself can find it too large.
TEST(FilesTest, ReadWholeFileGivesTheContentOrAnErrorValue) {
  ScopedTempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;  // the content, or "error: " and the error text
    std::size_t limit = SMALL_FILE_LIMIT;
  };
  auto sized = [](off_t size) {
    return [size](const fs::path& p) {
      write_file(p, "");
      ASSERT_EQ(::truncate(p.c_str(), size), 0);
    };
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { write_file(p, std::string("a\0b", 3)); }, std::string("a\0b", 3)},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, ""},
      {"larger than a read", [](const fs::path& p) { write_file(p, std::string(200000, 'x') + "end"); },
       std::string(200000, 'x') + "end"},
      {"missing", [](const fs::path&) {}, "error: No such file or directory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "error: Is a directory"},
      {"failing read", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }, "error: Input/output error"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "error: not a regular file"},
      {"size 0 but content", [](const fs::path& p) { fs::create_symlink("/proc/self/comm", p); }, "base_files_test\n"},
      {"exactly the limit", sized(off_t{1} << 20), std::string(std::size_t{1} << 20, '\0')},
      {"a byte past the limit", sized((off_t{1} << 20) + 1), "error: larger than 1 MiB"},
      {"sparse, 2 GiB", sized(off_t{2} << 30), "error: larger than 1 MiB"},
      {"sparse, 2 GiB, a larger limit", sized(off_t{2} << 30), "error: larger than 1 GiB", std::size_t{1} << 30},
      {"size 0 but more than the limit", [](const fs::path& p) { fs::create_symlink("/proc/self/comm", p); },
       "error: larger than 4 bytes", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    c.make(path);
    auto text = read_whole_file(path, c.limit);
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.expected);
  }
}

TEST(FilesTest, ReadFileTailGivesTheEndOnly) {
  ScopedTempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;  // the text, or "error: " and the error text
    bool from_start = false;
  };
  const Case cases[] = {
      {"smaller than the tail", [](const fs::path& p) { write_file(p, "abc"); }, "abc", true},
      {"exactly the tail", [](const fs::path& p) { write_file(p, "abcd"); }, "abcd", true},
      {"larger", [](const fs::path& p) { write_file(p, "abcdefgh"); }, "efgh"},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "", true},
      {"sparse, 2 GiB",
       [](const fs::path& p) {
         write_file(p, "");
         ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
       },
       std::string(4, '\0')},
      {"missing", [](const fs::path&) {}, "error: No such file or directory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "error: Is a directory"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "error: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    c.make(path);
    auto tail = read_file_tail(path, 4);
    EXPECT_EQ(tail ? tail->text : "error: " + tail.error(), c.expected);
    if (tail) {
      EXPECT_EQ(tail->from_start, c.from_start);
    }
  }
}

// A write killed between creating its temporary and renaming it leaves the
// temporary behind; the next write of the same file removes it, and nothing
// else: the user's own files beside it stay, whatever their names.
TEST(FilesTest, AWriteRemovesTheTemporariesAKilledWriteLeft) {
  ScopedTempDir dir;
  const fs::path target = dir.path() / "active.json";
  const std::vector<std::string> stale = {".active.json.tmp-Ab12Cd", ".active.json.tmp-AbC123"};
  const std::vector<std::string> kept = {
      "active.json.bak",     // not six letters or digits
      "active.json.backup",  // six letters: the user's, as are all
      "active.json.x9Y8z7",  // without the writer's dot and infix
      "window.json.before",
      "active.json.tmp-Ab12Cd",    // no leading dot
      ".active.json.tmp-Ab12Cde",  // seven
      ".pending.json.tmp-Ab12Cd",  // another file's
      "pending.json.Ab12Cd",
  };
  for (const auto& name : stale) write_file(dir.path() / name, "{");
  for (const auto& name : kept) write_file(dir.path() / name, "{");

  ASSERT_TRUE(write_file_replacing(target, "new", "test"));
  EXPECT_EQ(testing::read_file(target), "new");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  std::vector<std::string> expected = kept;
  expected.push_back("active.json");
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace kestrune
