// Starting child processes: the engine of the app, the relaunch of the shell
// and the helpers of the tests all start theirs here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kestrune::process {

// Where one of the child's standard streams comes from or goes.
struct Stream {
  enum class Kind { Inherited, Null, Descriptor };
  Kind kind = Kind::Inherited;
  int fd = -1;  // Descriptor: ours, duplicated onto the stream; ours stays open
};
inline constexpr Stream INHERITED{};
inline constexpr Stream DEV_NULL{.kind = Stream::Kind::Null};
constexpr Stream descriptor(int fd) { return {.kind = Stream::Kind::Descriptor, .fd = fd}; }

// Inherited: the child starts with this process's signal mask and ignored
// signals. Reset: no signal blocked and SIGPIPE at its default action, as a
// program started from a shell expects.
enum class Signals { Inherited, Reset };

using Variables = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // A path, or a bare name looked up along the PATH the child gets (not
  // ours): the directories in order, the first executable regular file.
  std::filesystem::path program = {};
  // The child's argv, argv[0] included.
  std::vector<std::string> argv = {};
  // The child's environment is this process's, without the `unset` names,
  // with `set` on top (a set name replaces the inherited one).
  Variables set = {};
  std::vector<std::string> unset = {};
  std::filesystem::path cwd = {};  // empty: ours
  Stream in = INHERITED;
  Stream out = INHERITED;
  Stream err = INHERITED;
  Signals signals = Signals::Inherited;
};

// `environment` ("NAME=value" entries) without the entries named in `unset`
// or `set`, then `set` in its order as "NAME=value".
std::vector<std::string> merge_environment(const std::vector<std::string>& environment, const Variables& set,
                                           const std::vector<std::string>& unset);

// This process's environment now, as "NAME=value" entries.
std::vector<std::string> current_environment();

// Starts the child without waiting for it. Every descriptor of ours that is
// close-on-exec stays out of it. Returns its id, or the error number of the
// failed start, the program's exec included (ENOENT when a bare name is not
// found on the PATH).
tl::expected<pid_t, int> spawn(const Options& options);

}  // namespace kestrune::process
