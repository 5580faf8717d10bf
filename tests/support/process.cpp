/*
 * Starts children through process::spawn with standard output and error appended to one file and
 * standard input from a pipe or /dev/null, then tracks their pid and wait status and kills and
 * reaps any still running at destruction. Socket helpers pick a free loopback port, wait for a
 * listener, or hold a port whose handshakes go unanswered. wait_until polls every 20 ms and drives
 * both wait_for and wait_for_listener. Memory figures are read from /proc/self/status.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/socket.h"

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
  int stdin_pipe[2] = {-1, -1};
  // When the pipe cannot be made both ends stay -1, and the child reads /dev/null instead.
  if (options.stdin_pipe && ::pipe2(stdin_pipe, O_CLOEXEC) != 0) stdin_pipe[0] = stdin_pipe[1] = -1;
  // The read end is closed here when the constructor returns, after the spawn has handed it to the
  // child; only the write end stays with this object.
  UniqueFd stdin_read(stdin_pipe[0]);
  stdin_fd_ = UniqueFd(stdin_pipe[1]);
  const std::string output = options.output.empty() ? "/dev/null" : options.output.string();
  // Append mode lets output and error share the file; an existing file is added to, not truncated.
  UniqueFd output_fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!output_fd.valid()) {
    ADD_FAILURE() << "cannot open " << output << ": " << os_message(errno);
    // pid_ stays -1, so wait_for returns none and the destructor kills nothing.
    return;
  }
  auto spawned = process::spawn({
      .program = options.argv.at(0),
      .argv = options.argv,
      .set = options.env,
      .cwd = options.cwd,
      .in = stdin_read.valid() ? process::descriptor(stdin_read.get()) : process::DEV_NULL,
      .out = process::descriptor(output_fd.get()),
      .err = process::descriptor(output_fd.get()),
  });
  if (spawned) {
    pid_ = *spawned;
  } else {
    ADD_FAILURE() << "cannot spawn " << options.argv[0] << ": " << os_message(spawned.error());
  }
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // Only a child that wait_for has not reaped is killed; waitpid is retried on EINTR so it is
  // always reaped.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::close_stdin() { stdin_fd_.reset(); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  // Once reaped, the saved status is returned without calling waitpid again.
  if (status_ || pid_ <= 0) return status_;
  wait_until(
      [&] {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs, so the poll keeps going until it
        // ends.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        return true;
      },
      timeout);
  return status_;
}

SpawnOptions node_script(std::string source, std::vector<std::pair<std::string, std::string>> env,
                         std::filesystem::path output) {
  return SpawnOptions{
      .argv = {"node", "--eval", std::move(source)}, .env = std::move(env), .output = std::move(output)};
}

std::uint16_t unused_port() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose; the probe socket closes on return, which frees the port for the
  // program.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  return ntohs(address.sin_port);
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout) {
  // True at the first connection that succeeds.
  return wait_until([port, timeout] { return connect_loopback(port, timeout) == 0; }, timeout);
}

UnansweredPort::UnansweredPort() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 0) != 0)
    throw std::runtime_error("cannot listen on a loopback port");
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Four connections that are never accepted fill the listener's queue, which has a backlog of 0.
  for (UniqueFd& filler : fillers_) {
    filler = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Non-blocking: the attempt is what fills the queue, not its outcome.
    (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
}

// EPERM means the process exists but may not be signalled by this one.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    // The predicate runs at least once, even with a zero timeout.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the name directly, so a field whose name merely starts with `field` is
    // skipped.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    // The value is in kB; the callers multiply by 1024.
    return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

std::uint64_t resident_bytes() { return status_kib("VmRSS") * 1024; }
std::uint64_t peak_resident_bytes() { return status_kib("VmHWM") * 1024; }

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_TEST_ASAN 1
#endif
#endif

std::uint64_t sanitizer_overhead([[maybe_unused]] std::uint64_t bytes) {
#if defined(KESTRUNE_TEST_ASAN)
  constexpr std::uint64_t QUARANTINE = 256u << 20;  // its default quarantine_size_mb
  constexpr std::uint64_t ALLOCATOR = 64u << 20;    // its per-thread caches and metadata
  // For 1 GiB of heap: 128 MiB of shadow plus 256 MiB plus 64 MiB gives 448 MiB.
  return bytes / 8 + QUARANTINE + ALLOCATOR;
#else
  return 0;
#endif
}

bool address_sanitizer_build() {
#if defined(KESTRUNE_TEST_ASAN)
  return true;
#else
  return false;
#endif
}

}  // namespace kestrune::testing
