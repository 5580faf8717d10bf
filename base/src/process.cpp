/*
 * Starts child processes with posix_spawn. spawn merges the current environment with the requested
 * set and unset variables, looks the program up along the merged PATH, turns the stream,
 * working-directory and signal options into spawn actions and attributes, then returns the child's
 * pid or an error number.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace kestrune::process {
namespace {

namespace fs = std::filesystem;

// An entry without '=' is all name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value the merged environment gives `name`, if any.
std::optional<std::string_view> value_in(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The size check skips an entry that is only the name with no '='; "PATH=" gives an empty
    // value. For "PATH=/bin" and name "PATH", the value is "/bin". The first matching entry wins.
    if (name_of(entry) == name && entry.size() > name.size()) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// A bare name is looked up along `path_variable`, the child's PATH, because
// that is the PATH the child is given; anything with a directory in it is
// used as it is.
std::optional<fs::path> find_program(const fs::path& program, std::string_view path_variable) {
  if (program.has_parent_path()) return program;
  while (true) {
    // Empty entries, as in "/usr/bin::/bin" or a trailing ':', are skipped rather than meaning the
    // current directory; that example tries /usr/bin then /bin.
    std::size_t end = path_variable.find(':');
    std::string_view dir = path_variable.substr(0, end);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    path_variable.remove_prefix(end + 1);
  }
}

// The pointers borrow from `texts`, which must outlive them unchanged; the trailing null ends the
// list as argv and envp require.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> merge_environment(const std::vector<std::string>& environment, const Variables& set,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> merged;
  for (const std::string& entry : environment) {
    std::string_view name = name_of(entry);
    // Entries named in `set` are dropped here and re-added below, so `set` wins. Example:
    // {"A=1","B=2"} with set {A:3} and unset {B} gives {"A=3"}. A name in both lists ends up set.
    bool dropped = std::ranges::find(unset, name) != unset.end() ||
                   std::ranges::any_of(set, [&](const auto& variable) { return variable.first == name; });
    if (!dropped) merged.push_back(entry);
  }
  for (const auto& [name, value] : set) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

tl::expected<pid_t, int> spawn(const Options& options) {
  const std::vector<std::string> env = merge_environment(current_environment(), options.set, options.unset);
  // PATH comes from the merged environment, so a PATH given in `set` steers the lookup; with no
  // PATH a bare name is never found and ENOENT is returned.
  auto program = find_program(options.program, value_in(env, "PATH").value_or(""));
  if (!program) return tl::unexpected(ENOENT);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const Stream streams[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i].kind) {
      case Stream::Kind::Inherited: break;
      case Stream::Kind::Null:
        // stdin gets /dev/null read-only, stdout and stderr write-only.
        posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Kind::Descriptor: posix_spawn_file_actions_adddup2(&actions, streams[i].fd, targets[i]); break;
    }
  }
  // An empty cwd leaves the child in the parent's directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Clears the inherited signal mask and restores SIGPIPE's default action in the child.
  if (options.signals == Signals::Reset) {
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<char*> argv = pointers_to(options.argv);
  std::vector<char*> envp = pointers_to(env);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno; the actions and attributes are
  // destroyed whether or not it succeeded.
  int error = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return tl::unexpected(error);
  return pid;
}

}  // namespace kestrune::process
