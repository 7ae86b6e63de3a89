/*
 * Divides the free file descriptors among page readers and counts the pages open at once. count()
 * makes the plan; open() and open_unless() raise the count before trying a page and lower it again
 * unless the result is kRead. A kRead page holds its place until close(), and
 * wait_until_open_at_most() sleeps until enough places are given back.
 */
#include "harvest/descriptor_budget.h"

#include <algorithm>

#include "harvest/checks.h"
#include "platform/os_descriptors.h"

namespace linkharvest {

DescriptorPlan plan_descriptors(int free, int per_open, int workers) {
  per_open = std::max(per_open, 1);
  free = std::max(free, 0);
  workers = std::max(workers, 0);
  DescriptorPlan plan;
  // The readers that open pages, the writer among them, without a split page and with one.
  const int without_split = free / per_open;
  // Sets one descriptor aside for the split page. With 5 free and 2 per open both quotients are 2,
  // so splitting costs no reader; with 4 free they are 2 and 1, and splitting is refused.
  const int with_split = (free - 1) / per_open;
  plan.may_split =
      workers >= 2 && with_split >= 1 && (with_split == without_split || with_split >= 3);
  if (plan.may_split) {
    plan.workers = workers;
    plan.page_workers = std::min(workers, with_split - 1);
  } else {
    plan.workers = std::clamp(without_split - 1, 0, workers);
    plan.page_workers = plan.workers;
  }
  plan.most_open = plan.page_workers + 1 + (plan.may_split ? 1 : 0);
  return plan;
}

void DescriptorBudget::count(int workers) {
  const int per_open = std::max(os_descriptors_per_open(), 1);
  const int free = os_free_descriptors(per_open * (workers + 1) + 1);
  plan_ = plan_descriptors(free, per_open, workers);
  counted_ = true;
}

PageResult DescriptorBudget::open(const ShortString& name, const char* whole_name,
                                  const TextSettings& settings, OpenPage* page, bool* alone) {
  const int now = open_.fetch_add(1) + 1;
  const unsigned begun = begun_.fetch_add(1) + 1;
  check_invariant([&] { return !counted_ || now <= plan_.most_open; },
                  "the pages open at once stay within the descriptors counted");
  const PageResult r = open_page(name, whole_name, settings, page);
  // begun_ is never lowered, so an unchanged value rules out even an attempt that started and
  // ended meanwhile.
  if (alone != nullptr) *alone = now == 1 && begun_.load() == begun;
  if (r.end != PageEnd::kRead) closed();
  return r;
}

bool DescriptorBudget::open_unless(const std::atomic<bool>& withheld, const ShortString& name,
                                   const char* whole_name, const TextSettings& settings,
                                   OpenPage* page, PageResult* result) {
  // Counted before the look, as the waiter sets the flag before it looks at the count.
  const int now = open_.fetch_add(1) + 1;
  begun_.fetch_add(1);
  if (withheld.load()) {
    closed();
    return false;
  }
  check_invariant([&] { return !counted_ || now <= plan_.most_open; },
                  "the pages open at once stay within the descriptors counted");
  *result = open_page(name, whole_name, settings, page);
  if (result->end != PageEnd::kRead) closed();
  return true;
}

void DescriptorBudget::close(OpenPage* page) {
  close_page(page);
  closed();
}

void DescriptorBudget::closed() {
  // Lowered before waiting_ is read, while the waiter sets waiting_ before reading the count, so
  // at least one sees the other's change. Taking the mutex keeps the wake from falling between the
  // waiter's check and its sleep.
  open_.fetch_sub(1);
  if (waiting_.load()) {
    MutexLock lock(mutex_);
    closed_.notify_all();
  }
}

void DescriptorBudget::wait_until_open_at_most(int left) {
  MutexLock lock(mutex_);
  waiting_.store(true);
  lock.wait(closed_, [&] { return open_.load() <= left; });
  waiting_.store(false);
}

}  // namespace linkharvest
