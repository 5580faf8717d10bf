// The condition variable's waits on an annotated mutex.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrune {
namespace {
using namespace std::chrono_literals;

// Whether another thread can take `mutex` at this moment (it is released
// again at once).
bool free_now(Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

struct Waiting {
  Mutex mutex;
  CondVar signal;
  bool woken GUARDED_BY(mutex) = false;
};

// A wait hands the lock over while it waits (the waker can only wake it by
// taking the lock) and holds it again when it returns, until its scope ends.
TEST(CondVarTest, AWaitLetsOthersTakeTheLockAndHoldsItAgainOnReturn) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait_for" : "wait");
    Waiting waiting;
    std::thread waker;
    {
      MutexLock lock(waiting.mutex);
      waker = std::thread([&waiting] {
        MutexLock lock(waiting.mutex);
        waiting.woken = true;
        waiting.signal.notify_all();
      });
      while (!waiting.woken) {
        if (timed) waiting.signal.wait_for(waiting.mutex, 1ms);
        else waiting.signal.wait(waiting.mutex);
      }
      EXPECT_FALSE(free_now(waiting.mutex));
    }
    waker.join();
    EXPECT_TRUE(free_now(waiting.mutex));
  }
}

TEST(CondVarTest, ATimedWaitWithNoSignalReturnsWithTheLockHeld) {
  Mutex mutex;
  CondVar signal;
  MutexLock lock(mutex);
  EXPECT_EQ(signal.wait_for(mutex, 10ms), std::cv_status::timeout);
  EXPECT_FALSE(free_now(mutex));
}

}  // namespace
}  // namespace kestrune
