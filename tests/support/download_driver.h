// Runs tests/drivers/download_driver (exec'd, never a fork of the test
// process, whose server threads keep serving) and reads what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_home.h"

namespace kestrune::testing {

struct DownloadRun {
  std::int64_t growth = -1;  // peak resident growth in bytes; -1 when the driver did not say
  bool complete = false;     // the whole body arrived
  std::string error{};       // empty on success
  std::string output{};      // everything it printed, for failure messages
};

// `arguments` after the driver's path: AS_LIMIT KIND CAP URL [...].
inline DownloadRun run_download_driver(const std::string& driver, std::vector<std::string> arguments) {
  ScopedTempDir dir;
  const auto output = dir.path() / "out";
  arguments.insert(arguments.begin(), driver);
  ChildProcess child(SpawnOptions{.argv = arguments, .output = output});
  std::optional<int> status = child.wait_for(std::chrono::seconds(90));
  DownloadRun run;
  run.output = std::filesystem::exists(output) ? read_file(output) : "";
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "the download driver did not end well: " << run.output;
    return run;
  }
  std::size_t at = 0;
  while (at < run.output.size()) {
    std::size_t end = run.output.find('\n', at);
    if (end == std::string::npos) end = run.output.size();
    std::string line = run.output.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("growth ")) run.growth = std::stoll(line.substr(7));
    if (line.starts_with("complete ")) run.complete = line.substr(9) == "1";
    if (line.starts_with("error ")) run.error = line.substr(6);
  }
  return run;
}

}  // namespace kestrune::testing
