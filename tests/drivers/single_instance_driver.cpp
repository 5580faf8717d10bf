// Processes around the single-instance guard, for tests that need launches
// and listeners of their own (a test process has threads of its own, so it
// never forks them):
//
//   single_instance_driver idle PATH [UID]
//       listens at PATH (as UID when given: needs root) with the smallest
//       queue and never accepts; prints "ready" once it listens
//   single_instance_driver instance SHARED OWN BUSY_MS SLOW_MS
//       the first instance: listens through the guard and prints "listening
//       SOCKET". Its callback takes SLOW_MS, then queues the hand-over for
//       the main thread and returns, as the launcher's does; the main thread
//       is busy for BUSY_MS first, then prints "handover CWD" for each
//       hand-over it takes from the queue, until standard input closes
//   single_instance_driver launch SHARED OWN CWD
//       a later launch with working directory CWD: prints what the guard
//       decided ("handed-over", "listening", "unguarded", "busy") and ends
//       with 0 only after a hand-over (3, 4, 5 otherwise)
//   single_instance_driver race START SHARED OWN NAME
//       one of several launches released together: prints "ready", waits
//       until a writer has opened and closed the FIFO START, then launches
//       with working directory NAME. Prints "handed-over" and ends with 0, or
//       prints "listening SOCKET", then "handover CWD" for each hand-over
//       from its listener thread, and ends with 0 once standard input closes
//       ("unguarded" or "busy": 4, 5)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "shell/single_instance.h"

namespace {
namespace fs = std::filesystem;
using Outcome = shell::SingleInstanceGuard::Outcome;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int idle(const fs::path& path, const char* uid_text) {
  if (uid_text != nullptr) {
    auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  if (path.native().size() >= sizeof(address.sun_path)) return 1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 0) != 0) return 1;
  say("ready");
  for (;;) ::pause();
}

int instance(const fs::path& shared, const fs::path& own, int busy_ms, int slow_ms) {
  std::mutex mutex;
  std::deque<std::string> posted;  // the main loop's queue
  auto guard = shell::SingleInstanceGuard::acquire(shared, own, {.cwd = "/", .args = {"instance"}},
                                                   [&](const shell::Handoff& handoff) {
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
                                                     std::lock_guard lock(mutex);
                                                     posted.push_back(handoff.cwd);
                                                   });
  if (guard->outcome() != Outcome::Listening) return 1;
  say("listening " + guard->socket().string());
  std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
  for (;;) {
    {
      std::lock_guard lock(mutex);
      for (; !posted.empty(); posted.pop_front()) say("handover " + posted.front());
    }
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (::poll(&input, 1, 50) > 0) {
      char byte = 0;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
  }
}

int launch(const fs::path& shared, const fs::path& own, const std::string& cwd) {
  auto guard = shell::SingleInstanceGuard::acquire(shared, own, {.cwd = cwd, .args = {"launch"}}, nullptr);
  switch (guard->outcome()) {
    case Outcome::HandedOver: say("handed-over"); return 0;
    case Outcome::Listening: say("listening"); return 3;
    case Outcome::Unguarded: say("unguarded"); return 4;
    case Outcome::Busy: say("busy"); return 5;
  }
  return 1;
}

// Waits until standard input closes.
void wait_for_stdin_to_close() {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

int race(const fs::path& start, const fs::path& shared, const fs::path& own, const std::string& name) {
  // Opened without waiting for a writer; poll reports the hang-up only once
  // a writer has come and gone, which releases every launch at once.
  int fd = ::open(start.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  say("ready");
  for (;;) {
    pollfd released{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&released, 1, -1) > 0 && (released.revents & (POLLIN | POLLHUP)) != 0) break;
  }
  ::close(fd);
  auto guard =
      shell::SingleInstanceGuard::acquire(shared, own, {.cwd = name, .args = {"race"}},
                                          [](const shell::Handoff& handoff) { say("handover " + handoff.cwd); });
  switch (guard->outcome()) {
    case Outcome::HandedOver: say("handed-over"); return 0;
    case Outcome::Listening:
      say("listening " + guard->socket().string());
      wait_for_stdin_to_close();
      return 0;
    case Outcome::Unguarded: say("unguarded"); return 4;
    case Outcome::Busy: say("busy"); return 5;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle" && (argc == 3 || argc == 4)) return idle(argv[2], argc == 4 ? argv[3] : nullptr);
  if (mode == "instance" && argc == 6) return instance(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "launch" && argc == 5) return launch(argv[2], argv[3], argv[4]);
  if (mode == "race" && argc == 6) return race(argv[2], argv[3], argv[4], argv[5]);
  std::fputs("usage: single_instance_driver idle|instance|launch|race ...\n", stderr);
  return 2;
}
