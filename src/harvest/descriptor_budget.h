// The files a run may open beside those it holds, counted once before its first page, and how
// many threads may read beside the writer within them.
//
// Each reader of pages (the writer and every worker that opens pages) holds at most one page of
// its own and, while it opens one, what an open takes at its peak (os_descriptors_per_open()); the
// split page is one more. A worker that opens no page reads pieces of the split page only, which
// holds its descriptor for all of them: so a large page is shared by every worker however few
// descriptors are free. No reader ever waits for a descriptor, except the writer where an open is
// refused all the same (a limit lowered since the count, the system's table full): it then waits
// for the other readers to close theirs (wait_until_open_at_most()) and opens as the one reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/mutex.h"

#include "base/short_string.h"
#include "harvest/page_harvest.h"
#include "runtime/text.h"

namespace linkharvest {

// What the free descriptors allow.
struct DescriptorPlan {
  int workers = 0;       // threads beside the writer
  int page_workers = 0;  // those of them that open pages; the rest read pieces only
  bool may_split = false;
  int most_open = 1;  // pages open or being opened at once, the split page among them
};

// The plan for `workers` asked beside the writer when `free` descriptors are free and an open
// takes `per_open` (at least 1) at its peak. Pages open at once stay within `free`: the readers of
// pages, the writer among them, take per_open each and the split page one more, whenever any
// worker runs (with none, the writer opens its one page as a run on one thread would). Workers
// beyond the readers of pages run only where a page may be split. A page is split where two
// workers at least run and the split costs no reader of pages or leaves three readers at least.
DescriptorPlan plan_descriptors(int free, int per_open, int workers);

// The budget of one run. Every open and close of a page goes through it, so that where invariants
// are checked the pages open at once are counted against its plan.
class DescriptorBudget {
 public:
  // Counts the free descriptors, up to what `workers` readers beside the writer and a split page
  // would need, and plans with them. Before any worker starts; once.
  void count(int workers);

  // The workers the descriptors allow (all asked for before count()), how many of them open
  // pages, and whether a page may be split.
  int workers(int asked) const { return counted_ ? std::min(asked, plan_.workers) : asked; }
  int page_workers(int asked) const {
    return counted_ ? std::min(asked, plan_.page_workers) : asked;
  }
  bool may_split() const { return !counted_ || plan_.may_split; }

  // open_page() and close_page(), counted. *alone (where given): no other page was open or being
  // opened at any moment of this open, so that a refusal for want of a descriptor is the one the
  // loop on one thread would meet.
  PageResult open(const ShortString& name, const char* whole_name, const TextSettings& settings,
                  OpenPage* page, bool* alone = nullptr) LH_EXCLUDES(mutex_);
  void close(OpenPage* page) LH_EXCLUDES(mutex_);
  // open(), unless `withheld` is set once this open is counted: false then, opening nothing. A
  // thread that sets `withheld` and then waits until no page is open (wait_until_open_at_most())
  // knows that no open it withholds comes after its wait.
  bool open_unless(const std::atomic<bool>& withheld, const ShortString& name,
                   const char* whole_name, const TextSettings& settings, OpenPage* page,
                   PageResult* result) LH_EXCLUDES(mutex_);

  // The pages open or being opened now, the split page among them.
  int open_now() const { return open_.load(); }
  // Waits until at most `left` pages are open: for their readers to close the others.
  void wait_until_open_at_most(int left) LH_EXCLUDES(mutex_);

 private:
  // A page is closed, or its open failed: wakes a waiter.
  void closed() LH_EXCLUDES(mutex_);

  // Set by count() before any worker starts, read only afterwards.
  bool counted_ = false;
  DescriptorPlan plan_;
  std::atomic<int> open_{0};        // pages open or being opened
  std::atomic<unsigned> begun_{0};  // opens begun so far, withheld ones among them
  // Whether a thread waits in wait_until_open_at_most(), which each close then wakes: a close
  // lowers open_ before it looks at waiting_, the waiter sets waiting_ before it looks at open_.
  std::atomic<bool> waiting_{false};
  Mutex mutex_;                     // for closed_ alone
  std::condition_variable closed_;  // the waiter's: a page was closed
};

}  // namespace linkharvest
