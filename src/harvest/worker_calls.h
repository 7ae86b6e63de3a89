// The workers of a page loop as the end of its run sees them: each is in its loop, has left it,
// or is inside a system call on a page or a piece (an open, a read). The run ends without waiting
// for a worker inside such a call: once the writer stops, the run no longer needs it (every page
// is written, or a write failed, or the read lies past a page's end), and it may never return (a
// hung network mount, a waiting FUSE page), where the loop on one thread never made it.
#pragma once

#include <atomic>
#include <condition_variable>

#include "base/mutex.h"

namespace linkharvest {

class WorkerCalls {
 public:
  // One call of a worker, for the scope's lifetime; nullptr: the writer's, which is not counted.
  class Call {
   public:
    explicit Call(WorkerCalls* calls) : calls_(calls) {
      if (calls_ == nullptr) return;
      calls_->inside_.fetch_add(1);
      // The end may be waiting already: it set ending_ before it looked at inside_.
      if (calls_->ending_.load()) calls_->changed();
    }
    ~Call() {
      if (calls_ != nullptr) calls_->inside_.fetch_sub(1);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    WorkerCalls* calls_;
  };

  // A worker has left its loop.
  void left() LH_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++left_;
    changed_.notify_all();
  }

  // After the run's stop is set and every waiter woken: waits until each of `workers` has left its
  // loop or is inside a call. Those inside a call then end on their own once it returns.
  void wait_left_or_inside(int workers) LH_EXCLUDES(mutex_) {
    ending_.store(true);
    MutexLock lock(mutex_);
    lock.wait(changed_, [&] {
      mutex_.assert_held();
      return left_ + inside_.load() >= workers;
    });
  }

 private:
  void changed() LH_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    changed_.notify_all();
  }

  Mutex mutex_;
  std::condition_variable changed_;  // the end's: a worker left, or entered a call
  int left_ LH_GUARDED_BY(mutex_) = 0;
  std::atomic<int> inside_{0};       // workers inside a call
  std::atomic<bool> ending_{false};  // the end waits, or is about to
};

}  // namespace linkharvest
