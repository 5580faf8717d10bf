#include "shell/process.h"

#include <spawn.h>
#include <sys/wait.h>


#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace shell {
namespace fs = std::filesystem;

kestrune::Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kestrune::fail("executable path: {}", ec.message());
  return path;
}

std::vector<std::string> current_arguments() {
  // Unreadable, it gives no arguments.
  const std::string text = kestrune::read_whole_file("/proc/self/cmdline").value_or("");
  // Each argument is ended by a NUL byte.
  std::vector<std::string> args;
  for (std::string_view arg : kestrune::split_terminated(text, '\0')) args.emplace_back(arg);
  return args;
}

kestrune::Status spawn_detached(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(executable.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return kestrune::fail("start {}: {}", executable.string(), kestrune::os_message(error));
  return kestrune::ok();
}

}  // namespace shell
