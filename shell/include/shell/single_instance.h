// The single-instance guard: one running instance per user and identifier.
//
// The first instance listens on a stream socket in /tmp named after the
// application identifier. A later launch connects there, hands over its
// working directory and arguments (the working directory, two NUL bytes,
// then the arguments joined by NUL bytes) and ends with code 0. When no
// instance answers (no socket file, or connection refused), the new process
// removes the stale file and listens itself. The file is removed when the
// guard ends, except after close_listener (the relaunch leaves it for the
// next instance to remove as stale).
//
// Launches of one user that start at the same moment take turns: probing
// both places, removing a stale file, binding and listening happen while
// the launch holds an advisory lock (flock) on a lock file beside the socket
// at this user's own place (beside the /tmp socket, under the same checks,
// only when there is no such place). So only one of them listens, and none
// removes a socket that another has just bound; a launch whose bind finds
// the path taken looks again and hands over. An ending instance removes
// the file only while it is still the one it bound. A lock file that cannot
// be used is logged, and launches then go on without turns.
//
// /tmp is shared by every user, so its path is only used while it is absent
// or a socket that this user owns (checked with lstat: a link is never
// followed), and a connection counts only when the listener's credentials
// are this user's. Whatever another user put there is left alone: the
// launch then uses its own socket of the same name in a directory only this
// user can write to (own_single_instance_socket) and is still guarded. A
// launch looks for a running instance at both places, so launches agree
// even when the /tmp path changes hands between them. Connecting never
// waits longer than a short time-out for a listener that does not accept;
// when that listener is this user's own, the instance is busy with a burst
// of launches, and the launch tries again for a few seconds, never listening
// anywhere beside it. Connections from other users are ignored, and so is a
// hand-over that the launch did not finish (no close before the receive
// time-out). The callback runs on the listener thread, which accepts the
// next launch only once it returns: it must not wait for other threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace shell {

// "/tmp/" + identifier with '.' and '-' replaced by '_' + "_si.sock".
std::filesystem::path single_instance_socket(std::string_view identifier);

// This user's own place for the same socket name: $XDG_RUNTIME_DIR when it
// is set, absolute, and a directory (not a link) owned by this user that no
// one else may enter; else the identifier's data directory, which the guard
// creates (its lock file stands beside the socket there).
// Error: "no home directory".
kestrune::Result<std::filesystem::path> own_single_instance_socket(std::string_view identifier);

struct Handoff {
  std::string cwd{};
  std::vector<std::string> args{};
  bool operator==(const Handoff&) const = default;
};

std::string encode_handoff(const Handoff& handoff);
// Error: "malformed hand-over message" when the two NUL bytes are missing.
kestrune::Result<Handoff> decode_handoff(std::string_view message);

class SingleInstanceGuard {
 public:
  // Runs on the guard's listener thread, once per later launch.
  using Callback = std::function<void(const Handoff&)>;

  enum class Outcome {
    Listening,   // this is the first instance
    HandedOver,  // a running instance took the hand-over: end with code 0
    Unguarded,   // neither place could be used (logged); run without a guard
    Busy,        // this user's running instance never accepted the hand-over in
                 // time (logged): end with code 0, as after a hand-over
  };

  // Hands `mine` over to a running instance at `shared` or `own`, or listens
  // at `shared`, or at `own` when `shared` is not this user's to use. `own`
  // may be empty: there is no second place then.
  static std::unique_ptr<SingleInstanceGuard> acquire(const std::filesystem::path& shared,
                                                      const std::filesystem::path& own, const Handoff& mine,
                                                      const Callback& callback);

  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Stops listening and removes the socket file (unless close_listener ran).
  ~SingleInstanceGuard();

  Outcome outcome() const { return outcome_; }
  // Where this instance listens, or where it handed over.
  const std::filesystem::path& socket() const { return socket_; }
  // Stops listening and closes the socket, leaving its file. Idempotent.
  void close_listener();

 private:
  SingleInstanceGuard(std::filesystem::path socket, Outcome outcome) : socket_(std::move(socket)), outcome_(outcome) {}
  // Listens at `socket`, first removing this user's stale file there.
  // `taken`: the bind failed because something took the path meanwhile.
  static kestrune::Result<std::unique_ptr<SingleInstanceGuard>> listen_at(const std::filesystem::path& socket,
                                                                          bool stale,
                                                                          const std::filesystem::path& turns,
                                                                          const Callback& callback, bool& taken);
  void listen_loop();

  std::filesystem::path socket_;
  Outcome outcome_;
  Callback callback_;
  kestrune::UniqueFd listen_fd_;
  kestrune::UniqueFd wake_read_, wake_write_;  // a pipe written to stop the listener thread
  bool remove_file_ = false;
  std::filesystem::path turns_;      // the lock file launches take turns on
  std::pair<dev_t, ino_t> bound_{};  // the socket file this guard bound
  std::thread listener_;
};

}  // namespace shell
