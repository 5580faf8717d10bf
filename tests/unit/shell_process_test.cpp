// This process as the shell sees it, and starting another (the relaunch).
#include "shell/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_home.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

// current_executable resolves this binary's path, while current_arguments reads what the process
// was started with. Both must end in the test's own name, so the test holds only while the binary
// keeps that name.
TEST(Process, KnowsItsExecutableAndArguments) {
  auto executable = current_executable();
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(executable->filename(), "shell_process_test");
  auto args = current_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), "shell_process_test");
}

TEST(Process, StartsAnotherProgramWithItsArguments) {
  kestrune::testing::ScopedTempDir dir;
  const fs::path out = dir.path() / "args";
  // With sh -c, the first word after the script becomes $0, so "a b" is $0, "c" is $1 and the
  // output path is $2. The file reading "a b|c|" shows that "a b" arrived as one argument.
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\" > \"$2\"", "a b", "c", out.string()}));
  // The child is detached, so the call returns before it writes. The file is polled every 20 ms
  // for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kestrune::testing::read_file(out) != "a b|c|" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kestrune::testing::read_file(out), "a b|c|");

  // A program that cannot start fails the call itself, and the text is "start", the path, then the
  // system's message.
  EXPECT_EQ(spawn_detached("/nonexistent/program", {}).error(),
            "start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace shell
