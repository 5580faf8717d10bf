#include "shell/process.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace shell {
namespace fs = std::filesystem;

kestrune::Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kestrune::fail("executable path: {}", ec.message());
  return path;
}

std::vector<std::string> current_arguments() {
  // Unreadable, it gives no arguments. The arguments may fill far more than
  // a small file (a quarter of the stack limit).
  constexpr std::size_t ARGUMENTS_LIMIT = std::size_t{256} << 20;
  const std::string text = kestrune::read_whole_file("/proc/self/cmdline", ARGUMENTS_LIMIT).value_or("");
  // Each argument is ended by a NUL byte.
  std::vector<std::string> args;
  for (std::string_view arg : kestrune::split_terminated(text, '\0')) args.emplace_back(arg);
  return args;
}

kestrune::Status spawn_detached(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = kestrune::process::spawn({.program = executable, .argv = std::move(argv)});
  if (!pid) return kestrune::fail("start {}: {}", executable.string(), kestrune::os_message(pid.error()));
  return kestrune::ok();
}

}  // namespace shell
