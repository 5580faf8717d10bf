// The program's own threads: plain detached threads with no name and the
// default stack size, and the one way a thread that cannot be created ends
// the work that needed it.
#pragma once

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace kestrune {

// Ends the process with `status` once its output is flushed. Static
// destructors and exit handlers are skipped (std::_Exit): detached threads
// may still be running and must not meet torn-down globals. The log back end
// writes each record straight to its file, so nothing of it is lost.
[[noreturn]] inline void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Ends the process after a failure it cannot go on from: the text on
// standard error and exit status 101, before or after the event loop.
[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// Ends the calling thread after the system could not create a thread it
// needed, with the message "failed to spawn thread" on standard error: on
// the main thread that ends the process (status 101), on any other thread
// only that thread. Call it holding no lock.
[[noreturn]] inline void end_after_failed_spawn() {
  if (::syscall(SYS_gettid) == ::getpid()) die("failed to spawn thread");
  std::fprintf(stderr, "failed to spawn thread\n");
  ::pthread_exit(nullptr);
}

// Starts `body` on a detached thread, or ends the calling thread as
// end_after_failed_spawn does when the system cannot create one.
inline void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return;
  } catch (const std::system_error&) {
  }
  end_after_failed_spawn();
}

}  // namespace kestrune
