#include "shell/log_backend.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "support/temp_home.h"

namespace shell {
namespace {
using kestrune::testing::read_file;
using kestrune::testing::ScopedTempDir;
using kestrune::testing::write_file;
namespace fs = std::filesystem;

TEST(LogLine, FormatIsUtcZeroPaddedWithUpperCaseLevel) {
  // 2024-03-05 07:08:09 UTC
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} + std::chrono::minutes{8} +
              std::chrono::seconds{9};
  EXPECT_EQ(kestrune::log::format_line(when, kestrune::log::Level::Warn, "kestrune_lib::startup", "hello"),
            "[2024-03-05][07:08:09][kestrune_lib::startup][WARN] hello\n");
  EXPECT_EQ(kestrune::log::format_line(when, kestrune::log::Level::Debug, "t", "").substr(22), "[t][DEBUG] \n");
}

TEST(LogFile, SizeRuleAtItsEdges) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "logs" / "Kestrune.log";
  const std::string line(100, 'x');

  // A file of 39,999 bytes at start is kept; a record that would take it past
  // 40,000 starts it afresh.
  write_file(path, std::string(MAX_LOG_FILE_BYTES - 1, 'a'));
  {
    auto file = open_log_file(path).value();
    EXPECT_EQ(fs::file_size(path), MAX_LOG_FILE_BYTES - 1);
    append(*file, "b");  // exactly 40,000: not past it
    EXPECT_EQ(fs::file_size(path), MAX_LOG_FILE_BYTES);
    append(*file, line);
    EXPECT_EQ(read_file(path), line);
  }
  // A file holding 40,000 bytes or more at start is begun afresh.
  write_file(path, std::string(MAX_LOG_FILE_BYTES, 'a'));
  {
    auto file = open_log_file(path).value();
    EXPECT_EQ(fs::file_size(path), 0u);
  }
}

TEST(LogFile, ARecordLongerThanTheLimitIsCutToFit) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "Kestrune.log";
  // With the record's 11-byte start, the cut falls inside a character of each.
  std::string two_byte;
  std::string three_byte;
  for (int i = 0; i < 30'000; ++i) {
    two_byte += "\xC3\xA9";
    three_byte += "\xE2\x82\xAC";
  }
  const struct {
    const char* name;
    std::string record;
    std::string before;  // what the file holds when the record comes
  } cases[] = {
      {"into an empty file", "[t][ERROR] " + std::string(3 * MAX_LOG_FILE_BYTES, 'z') + "\n", ""},
      {"into a file with records", "[t][ERROR] " + std::string(MAX_LOG_FILE_BYTES + 1, 'z') + "\n", "earlier\n"},
      {"of two-byte characters", "[t][ERROR] " + two_byte + "\n", ""},
      {"of three-byte characters", "[t][ERROR] " + three_byte + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.before);
    auto file = open_log_file(path).value();
    append(*file, c.record);
    const std::string text = read_file(path);
    EXPECT_LE(text.size(), MAX_LOG_FILE_BYTES);
    EXPECT_GT(text.size(), MAX_LOG_FILE_BYTES - 100) << "cut far shorter than the limit";
    // What the file held stays when the cut record fits after it.
    ASSERT_TRUE(text.starts_with(c.before + "[t][ERROR] "));
    const std::string kept = text.substr(c.before.size());
    EXPECT_TRUE(kestrune::valid_utf8(kept));
    const std::size_t marker = kept.rfind(" [... ");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(kept.substr(marker), fmt::format(" [... {} bytes cut]\n", c.record.size() - marker));
    EXPECT_TRUE(c.record.starts_with(kept.substr(0, marker)));
    // The rule goes on for the records after it.
    append(*file, "next\n");
    const std::string after = read_file(path);
    EXPECT_LE(after.size(), MAX_LOG_FILE_BYTES);
    EXPECT_TRUE(after.ends_with("]\nnext\n") || after == "next\n");
  }
}

TEST(LogFile, CreatesMissingDirectoryAndReportsFailures) {
  ScopedTempDir dir;
  EXPECT_TRUE(open_log_file(dir.path() / "a" / "b" / "Kestrune.log"));
  write_file(dir.path() / "plain", "x");
  auto r = open_log_file(dir.path() / "plain" / "Kestrune.log");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create log dir: ", 0), 0u) << r.error();
}

TEST(LogBackend, ConcurrentWritersProduceWholeLines) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "Kestrune.log";
  install_log_backend(open_log_file(path).value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) kestrune::log::info("kestrune_lib::test", "thread {} record {}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  kestrune::log::set_sink({});

  const std::regex line_re(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[kestrune_lib::test\]\[INFO\] thread \d record \d+)");
  std::istringstream in(read_file(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  // 320 lines of ~70 bytes fit in 40,000 bytes, so none were rotated away.
  EXPECT_EQ(count, 320);
}

}  // namespace
}  // namespace shell
