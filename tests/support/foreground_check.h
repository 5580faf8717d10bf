// The time the foreground check counts from, read and set under its lock:
// a foreground-check or boot thread of an earlier step may still touch it.
#pragma once

#include <chrono>
#include <optional>

#include "startup/boot.h"

namespace kestrune::testing {

inline std::optional<std::chrono::steady_clock::time_point> last_foreground_check() {
  MutexLock lock(startup::LAST_FOREGROUND_CHECK.mutex);
  return startup::LAST_FOREGROUND_CHECK.value;
}

inline void set_last_foreground_check(std::optional<std::chrono::steady_clock::time_point> value) {
  MutexLock lock(startup::LAST_FOREGROUND_CHECK.mutex);
  startup::LAST_FOREGROUND_CHECK.value = value;
}

}  // namespace kestrune::testing
