// This process as the shell sees it: its executable, its arguments, and
// starting a new instance of it (the relaunch).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell {

// The running executable's absolute path. Error: "executable path: {}".
kestrune::Result<std::filesystem::path> current_executable();

// This process's argv, first element included (empty when unreadable).
std::vector<std::string> current_arguments();

// Starts `executable` (a bare name is looked up along PATH) with `args`
// after it as argv[0], not waiting for it; the new process inherits this
// one's environment, standard streams and signal state. Error: "start {}: {}" with the path and the system's reason.
kestrune::Status spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace shell
