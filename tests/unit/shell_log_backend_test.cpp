#include "shell/log_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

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
  // A single record larger than the limit still goes into an empty file.
  {
    auto file = open_log_file(path).value();
    std::string big(MAX_LOG_FILE_BYTES + 10, 'z');
    append(*file, big);
    EXPECT_EQ(fs::file_size(path), big.size());
    append(*file, "next");
    EXPECT_EQ(read_file(path), "next");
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
