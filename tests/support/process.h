// Real child processes for tests (Node.js engines, foreign listeners, tools):
// started as the launcher starts its own, and always killed and reaped when
// the object goes, so a failing test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace kestrune::testing {

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up along the child's PATH.
  std::vector<std::string> argv = {};
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::filesystem::path cwd = {};  // empty: this process's
  // Standard output and error; empty: /dev/null.
  std::filesystem::path output = {};
  // Standard input: a pipe this object holds (close_stdin ends it), else /dev/null.
  bool stdin_pipe = false;
};

class ChildProcess {
 public:
  // Records a test failure and holds no process when the spawn fails.
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void close_stdin();
  // The wait status once the child has ended within `timeout`, else none.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_fd_;
  std::optional<int> status_;
};

// A Node.js program given as source text, run with `node --eval` and the
// extra environment; output to `output` when given.
SpawnOptions node_script(std::string source, std::vector<std::pair<std::string, std::string>> env = {},
                         std::filesystem::path output = {});

// A loopback port the kernel has just assigned and that nothing holds now,
// for a program that binds the port itself (an engine given PORT). The
// kernel walks its range before it hands the same port out again.
std::uint16_t unused_port();

// Polls until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout);

// A loopback port whose listener never accepts and whose queue is full:
// further handshakes get no answer, so only a time-out ends a connect.
class UnansweredPort {
 public:
  UnansweredPort();
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  UniqueFd fillers_[4];
  std::uint16_t port_ = 0;
};

// True while `pid` names a process (one not yet reaped included).
bool process_exists(pid_t pid);

// Polls `predicate` every 20 ms; true once it holds, false after `timeout`.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// This process's resident memory now (VmRSS) and at its highest so far
// (VmHWM), in bytes; 0 when /proc cannot tell.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();

// What the sanitizers add to the peak of a run that writes `bytes` of heap:
// AddressSanitizer's shadow (one byte per eight), the freed memory its
// quarantine holds back and its allocator's own; nothing otherwise.
std::uint64_t sanitizer_overhead(std::uint64_t bytes);

// Whether this build runs under AddressSanitizer, which reserves terabytes of
// address space for its shadow: no address-space limit can be tried under it.
bool address_sanitizer_build();

}  // namespace kestrune::testing
