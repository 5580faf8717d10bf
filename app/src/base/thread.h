// The program's own threads: plain detached threads with no name and the
// default stack size, and the one way a thread that cannot be created ends
// the work that needed it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace kestrune {

// Starts `body` on a detached thread. Fails: "failed to spawn thread" when
// the system cannot create one (the body is then dropped unrun).
inline Status spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return ok();
}

// Ends the process after a failure it cannot go on from: the text on
// standard error and exit status 101, before or after the event loop.
[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

}  // namespace kestrune
