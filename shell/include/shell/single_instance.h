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
// Connections from other users are ignored, and a socket that another user
// listens on is not handed over to: this process then runs unguarded.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace shell {

// "/tmp/" + identifier with '.' and '-' replaced by '_' + "_si.sock".
std::filesystem::path single_instance_socket(std::string_view identifier);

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
    Unguarded,   // the socket could not be used (logged); run without a guard
  };

  // Hands `mine` over to a running instance at `socket`, or listens there.
  static std::unique_ptr<SingleInstanceGuard> acquire(const std::filesystem::path& socket, const Handoff& mine,
                                                      Callback callback);

  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Stops listening and removes the socket file (unless close_listener ran).
  ~SingleInstanceGuard();

  Outcome outcome() const { return outcome_; }
  // Stops listening and closes the socket, leaving its file. Idempotent.
  void close_listener();

 private:
  SingleInstanceGuard(std::filesystem::path socket, Outcome outcome) : socket_(std::move(socket)), outcome_(outcome) {}
  void listen_loop();

  std::filesystem::path socket_;
  Outcome outcome_;
  Callback callback_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written to stop the listener thread
  bool remove_file_ = false;
  std::thread listener_;
};

}  // namespace shell
