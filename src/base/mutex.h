// A mutex and its scoped lock that say to the compiler who guards what. Under Clang the macros
// below are its thread-safety attributes, and every Clang build of this project makes a breach of
// them an error (-Wthread-safety): a member declared LH_GUARDED_BY(m) is touched only while m is
// held, and a function declared LH_REQUIRES(m) is called only while it is. Under GCC and MinGW the
// macros are nothing, and the two classes are std::mutex and std::unique_lock as they stand.
//
// A condition's predicate runs under the lock but in a lambda of its own, which the analysis sees
// as a function of its own: it begins with mutex.assert_held().
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LH_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LH_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are held and released (Mutex), and one that holds one for its lifetime.
#define LH_CAPABILITY(name) LH_THREAD_ATTRIBUTE(capability(name))
#define LH_SCOPED_CAPABILITY LH_THREAD_ATTRIBUTE(scoped_lockable)
// A member read or written only while the mutex is held.
#define LH_GUARDED_BY(mutex) LH_THREAD_ATTRIBUTE(guarded_by(mutex))
// A function called only while the mutexes are held, or only while they are not.
#define LH_REQUIRES(...) LH_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define LH_EXCLUDES(...) LH_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes or releases them, or that states they are held.
#define LH_ACQUIRE(...) LH_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define LH_RELEASE(...) LH_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define LH_ASSERT_HELD(...) LH_THREAD_ATTRIBUTE(assert_capability(__VA_ARGS__))
// The body of the few functions below that implement the above, which the analysis cannot follow
// into the standard library.
#define LH_NO_THREAD_SAFETY_ANALYSIS LH_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace linkharvest {

class LH_CAPABILITY("mutex") Mutex {
 public:
  void lock() LH_ACQUIRE() LH_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() LH_RELEASE() LH_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  // States that the caller holds it, where the analysis cannot see so: in a condition's
  // predicate. Nothing at run time.
  void assert_held() const LH_ASSERT_HELD(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a mutex from its construction to its destruction, and waits on condition variables with
// it.
class LH_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LH_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() LH_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the end of the scope, and takes it again.
  void unlock() LH_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() LH_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

  // Waits on `cv` until ready() holds; ready() runs with the mutex held. The mutex is held again
  // when it returns.
  template <typename Ready>
  void wait(std::condition_variable& cv, Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    cv.wait(lock, ready);
    lock.release();
  }
  // Waits on `cv` once: returns after a wake, or a spurious one, with the mutex held again.
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace linkharvest
