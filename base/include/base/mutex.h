// Locks whose rules the compiler checks. Under clang, -Wthread-safety reads
// the annotations below: a member or global marked GUARDED_BY(m) may be
// touched only while `m` is held, a function marked REQUIRES(m) only by a
// caller holding `m`, one marked EXCLUDES(m) only by a caller not holding it.
// Under g++ the annotations expand to nothing and the types are plain
// std::mutex, std::lock_guard and std::condition_variable underneath.
//
// Every lock of the program's own state is a kestrune::Mutex taken with a
// kestrune::MutexLock; a wait on it goes through kestrune::CondVar, which is
// the one place that reaches the std::mutex inside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTRUNE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRUNE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRUNE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRUNE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUNE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRUNE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRUNE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTRUNE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUNE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUNE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUNE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUNE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUNE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrune {

// A std::mutex the analysis can name. Not re-entrant.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable waited on with a Mutex held. The waits take no
// predicate: a lambda is checked apart from its caller and would not know
// that the lock is held, so callers loop on their condition instead.
class CondVar {
 public:
  // Releases `mutex` while it waits and holds it again on return, which may
  // be spurious.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    ready_.wait(lock);
    lock.release();
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    std::cv_status status = ready_.wait_for(lock, timeout);
    lock.release();
    return status;
  }
  void notify_one() noexcept { ready_.notify_one(); }
  void notify_all() noexcept { ready_.notify_all(); }

 private:
  std::condition_variable ready_;
};

}  // namespace kestrune
