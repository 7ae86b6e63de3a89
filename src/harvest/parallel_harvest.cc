// The page loop: the writer's loop, the workers' loop, and the two mechanisms only they use
// (PageWindow, WorkQueue). The slots that carry a page's output (harvest/slot.h), the split page
// (harvest/split.h) and the descriptor budget (harvest/descriptor_budget.h) each own their state
// and their protocol.
//
// The writer (the calling thread) lists the pages, writes their values to the output and settles
// each page, in listing order; the workers read pages beside it. Pages are numbered in listing
// order. No decision waits for a time: every wait is for a change that another thread is bound to
// make (the table of each slot's waits is in slot.h).
//
// A page is a run of pieces of kPieceSize bytes; the work items are of two kinds:
// - A page, taken in listing order by whichever thread comes first. A page below kSplitFrom bytes
//   (almost every page) is one piece, read whole by the thread that took it: one open, one read,
//   no lock met for it beyond its slot's. The writer reads the head page itself when no worker
//   has taken it, straight into the output; this is the whole loop when no worker runs.
// - A piece of the split page, the one page of at least kSplitFrom bytes being read once it is
//   the head page. Its pieces are read with positional reads by every thread that comes, each
//   settling the scanner's state at its start from the bytes before it. This kind exists because
//   a large page is otherwise read by one thread, however many run.
// A page that the writer took aside (below) but cannot read without waiting for itself is handed
// to a worker as the page it is, open, not as a third kind: each page is opened once, as by the
// one reader. Only a worker that shares the writer's descriptor table takes it; where none does,
// the writer reads it as the head page.
//
// Each worker gives itself a descriptor table of its own where the system allows
// (os_own_descriptor_table()), so that the opens and closes of pages on many cores do not queue at
// the lock of the process's one table; every worker then opens pages. A handle is a number in
// one table: a page opened in a worker's table is read there alone, but for a split page, which
// every other reader opens again through its holder's table (Split, PieceReader). Runs of small
// pages taken as one item were measured at no gain (bench/TRIED.md) and are not made.
//
// The mechanisms, each an object with its own lock (or its own atomics) and its invariants:
// - Slot (slot.h): the output of one page or piece in flight: its chunks, whether it is done, its
//   result; ChunkOut stores a reader's values into it.
// - PageWindow (below): the pages listed (fed), taken and written (head), and their slots.
// - Split (split.h): the split page, its pieces taken, drained and being read, and its piece
//   slots; it reads the pieces, each handing its end state to the next.
// - DescriptorBudget (descriptor_budget.h): the files the run may open, counted once before the
//   first page is opened, and the plan of readers they allow.
// - WorkQueue (below): where idle workers wait for a page or a piece.
// Which lock guards what is written as annotations that Clang checks (base/mutex.h).
//
// What holds at every moment, and where it is checked (where kCheckInvariants is set):
// 1. head <= taken <= fed <= head + window: the writer alone publishes pages and moves head on;
//    page p is held by slot p % window from its publishing until it is written. Pages are taken
//    in order, each by one thread, by moving taken on with a compare-and-swap. Checked in
//    PageWindow::publish() and PageWindow::written().
// 2. The writer writes only the head page, its chunks in order as they are sealed, and settles it
//    once it is done; no byte of a later page reaches the output before. Held by the shape of
//    write_all(), which drains pages_.slot(head) alone; drain() writes what Slot::try_take()
//    gives in the order sealed.
// 3. A slot owns at most kChunksPerSlot chunks for the whole run; each is spare, sealed (waiting
//    for the writer) or being filled by the slot's one reader. A reader whose slot has none spare
//    waits for the writer, which gives the head slot's chunks back as it writes them. A page the
//    writer reads aside fits its slot's first chunk, so the writer never waits for itself.
//    Checked in Slot::check_chunks(), at every change of a slot's chunks.
// 4. At most one page is split, and only while it is the head page. Piece k is taken only while
//    k + 1 < drained + pieces window, so piece k - 1 still holds its end state in its slot when
//    piece k asks for it; drained <= taken <= pieces. The writer drains the pieces in order and
//    reads a piece that nobody took itself; the page is closed once the split is over and none
//    is being read, by the writer or by the last reader of a piece past the page's end, whom
//    nobody waits for; a page split in a worker's own table is closed by that worker, which
//    stays with the split until it is over (keep_split_to_its_end()). Checked in Split::ready(),
//    at every take and every look for a piece; try_split() splits only the head page, and
//    Split::begin() only one at a time, the page before it closed.
// 5. The pages open at once are at most the budget: each reader (the writer and every worker)
//    holds at most one page of its own (and, while it opens one, what an open takes at its peak,
//    os_descriptors_per_open()), and the split page is one more, so the readers of pages are as
//    many as the free descriptors allow, and at most kMostPageWorkers beside the writer where the
//    workers share the process's table. Workers beyond them (where descriptors are few, or on
//    many cores) take pieces only, which open nothing in that table. A split page opened again by
//    a reader is in place of its own page (or of the split page's own descriptor, where that lies
//    in a worker's table). The plan counts every reader of pages against the process's table as
//    if all shared it; a worker with a table of its own holds its page there instead, and the
//    pages open at once are counted across all tables. No reader ever waits for a descriptor. An
//    open refused for want of one all the same (a limit lowered since the count, another process
//    filling the system's table) is no failure yet: the page goes back to the writer, which opens
//    it as the head page as the one reader would, after the other readers have closed theirs (the
//    loop then goes on as the one reader: open_as_the_one_reader()); only a refusal then is
//    reported. Checked in DescriptorBudget::open(), at every open.
// 6. Nobody waits for a later page or piece than its own, except the writer for the head page and
//    a piece for the one before it: every wait ends. A worker that holds a large page which is
//    not yet the head page keeps it until the writer reaches it; its descriptor is its own. Held
//    by the waits of slot.h's table, each of which names the step that ends it.
// 7. Nothing waits for a read that the loop on one thread never makes: a piece past the page's
//    end (a 0x1A, a failed read), or any read once the writer has stopped (a failed write, the
//    last page written). The split page is closed by whoever ends the last read of it
//    (Split::close_when_idle()), and finish() waits for each worker to leave its loop or be
//    inside a call on a page (WorkerCalls), which then ends on its own: the workers share the
//    pipeline, and the last one out frees it.
//
// Taking a page is an atomic compare-and-swap, met once per page; the locks are met where a
// thread may have to wait. Measured on 100,000 pages of 2 KB: the writer sleeping on the head
// page once per page made two cores slower than one (1.32 s against 0.92 s); reading pages aside
// brought two cores to 0.61 s.
#include "harvest/parallel_harvest.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "harvest/checks.h"
#include "harvest/descriptor_budget.h"
#include "harvest/slot.h"
#include "harvest/split.h"
#include "harvest/worker_calls.h"
#include "platform/os_descriptors.h"

namespace linkharvest {
namespace {

// Pages in flight per worker that opens pages: enough to keep every worker busy behind a slow or
// large head page. Measured with other builds running on the machine (medians of three batches of
// 10 runs): 16 against 4 took 5,606 real pages of 181 MiB from 35-76 to 30-61 ms on 8 cores and
// from 47-90 to 28-74 ms on 15, and 100,000 pages of 2 KB from 410-426 to 252-302 ms on 15 cores;
// on 2 and 4 cores, for the small pages on 8 and for one large page the difference stayed within
// the noise. 8 gave less on 15 cores, 32 no more than 16. Each slot holds one chunk from the start
// and takes more only as its page fills them, so the window of 7 page workers holds 7 MiB (1.75
// before); the peak memory (resident) on 15 cores rose from 11.5 to 13.9 MiB on the real pages.
constexpr std::size_t kPagesPerWorker = 16;
constexpr int kMaxWorkers = 32;
// The most workers that open pages, beside the writer, where they share the process's one
// descriptor table. Every open and close of a page takes the kernel's lock of that table, and a
// page takes two of each (the look that opens nothing, and the page reopened as the file looked
// at): measured on 100,000 pages of 2 KB, 15 readers spent most of their time on that lock (420 ms
// against 264 ms for 8). The workers beyond these read the pieces of a large page only, which open
// nothing. Where each worker has a table of its own, every worker opens pages: on 15 cores the
// same pages took 173 ms against 247 ms with 7, 5,606 real pages of 181 MiB 31 ms against 36.
constexpr int kMostPageWorkers = 7;
constexpr std::size_t kPiecesPerWorker = 2;
// Memory left free by the workers' share, for what the run still allocates (its messages).
constexpr std::size_t kSpareMemory = std::size_t{1} << 20;

// The memory of one page reader: kReadBufferSize bytes, aligned to a memory page. The system
// copies a page's bytes several times faster into a buffer whose offset within a memory page
// matches that of the file's cache (measured: reads into a buffer 16 bytes off ran at a third of
// the speed).
constexpr std::align_val_t kReaderAlignment{4096};

struct FreeAligned {
  void operator()(char* p) const { operator delete[](p, kReaderAlignment); }
};

using ReadBuffer = std::unique_ptr<char[], FreeAligned>;

ReadBuffer new_read_buffer() {
  return ReadBuffer(new (kReaderAlignment, std::nothrow) char[kReadBufferSize]);
}

// The pages in flight: published by the writer alone, taken in order by any thread, written by
// the writer alone. The counters are atomics (met once per page each); each slot guards its
// own contents, its name written by the writer before it publishes the page.
class PageWindow {
 public:
  // Takes `window` slots in place of those it had; false, keeping them, when memory refuses.
  bool reserve(std::size_t window) {
    std::unique_ptr<Slot[]> slots = reserve_slots(window);
    if (slots == nullptr) return false;
    slots_ = std::move(slots);
    window_ = window;
    return true;
  }
  bool reserved() const { return slots_ != nullptr; }
  std::size_t window() const { return window_; }
  Slot& slot(std::size_t page) { return slots_[page % window_]; }

  // The writer's view; it alone sets fed and head.
  std::size_t head() const { return head_.load(std::memory_order_relaxed); }
  std::size_t fed() const { return fed_.load(std::memory_order_relaxed); }
  // The head page as a worker sees it.
  std::size_t head_seen() const { return head_.load(std::memory_order_acquire); }

  // The writer publishes pages up to `fed`.
  void publish(std::size_t fed) {
    check_invariant([&] { return head() <= fed && fed - head() <= window_; },
                    "pages published stay within the window behind the head");
    fed_.store(fed, std::memory_order_release);
  }
  // The writer has written the head page: head moves on.
  void written() {
    check_invariant([&] { return head() < taken_.load() && head() < fed(); },
                    "a page is written after it is published and taken");
    head_.store(head() + 1, std::memory_order_release);
  }

  // Takes the next page if one is published and not taken: true with its number in *page.
  bool take(std::size_t* page) {
    std::size_t t = taken_.load(std::memory_order_relaxed);
    while (t < fed_.load(std::memory_order_acquire)) {
      if (taken_.compare_exchange_weak(t, t + 1, std::memory_order_acquire)) {
        *page = t;
        return true;
      }
    }
    return false;
  }
  // Takes page `page` only if it is the next one to take.
  bool take_exactly(std::size_t page) {
    std::size_t expected = page;
    return page < fed_.load(std::memory_order_acquire) &&
           taken_.compare_exchange_strong(expected, page + 1, std::memory_order_acquire);
  }
  bool has_untaken() const {
    return taken_.load(std::memory_order_relaxed) < fed_.load(std::memory_order_acquire);
  }

  // Wakes every reader that waits in a slot, to look again (the run stops).
  void wake_all() {
    for (std::size_t i = 0; slots_ != nullptr && i < window_; ++i) slots_[i].wake_all();
  }

 private:
  std::unique_ptr<Slot[]> slots_;  // set before the run, then fixed
  std::size_t window_ = 0;         // set before the run, then fixed
  std::atomic<std::size_t> fed_{0};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> head_{0};
};

// Where idle workers wait for work: one condition variable, for that alone. Whatever makes work (a
// page published, a piece that may be taken, a page handed over, the stop) is set before tell(),
// and a waiter looks under the lock that tell() takes, so no wake is lost.
class WorkQueue {
 public:
  // Wakes one waiter, or all of them when more than one item came. One where one piece more may
  // be taken: waking all there was measured slower (bench/TRIED.md, "a drained piece wakes one
  // worker").
  void tell(bool all) LH_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (all) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }
  // Waits until ready() holds; ready() runs under the lock, which comes before the split's.
  template <typename Ready>
  void wait(const Ready& ready) LH_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    lock.wait(cv_, ready);
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;  // idle workers wait here for work
};

// The workers of every page loop of the process that have not yet ended, those that a loop left
// inside a call among them (wait_for_page_readers()). Never destroyed, as such a worker may end
// while the process exits.
struct LiveWorkers {
  Mutex mutex;
  std::condition_variable ended;  // count fell to 0
  int count LH_GUARDED_BY(mutex) = 0;

  void started() LH_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    ++count;
  }
  void ended_one() LH_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    if (--count == 0) ended.notify_all();
  }
};

LiveWorkers& live_workers() {
  static LiveWorkers& live = *new LiveWorkers;  // NOLINT(cppcoreguidelines-owning-memory)
  return live;
}

}  // namespace

void wait_for_page_readers() {
  LiveWorkers& live = live_workers();
  MutexLock lock(live.mutex);
  lock.wait(live.ended, [&] {
    live.mutex.assert_held();
    return live.count == 0;
  });
}

// Shared by the loop and each worker thread, so that a worker left inside a call when the run
// ends (WorkerCalls) outlives it; the last one out frees it.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Takes the memory for the writer; nullptr when it cannot be had.
  static std::shared_ptr<Pipeline> reserve() {
    std::shared_ptr<Pipeline> p;
    try {
      p.reset(new Pipeline);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    p->writer_buffer_ = new_read_buffer();
    if (p->writer_buffer_ == nullptr || !p->pages_.reserve(1)) return nullptr;
    return p;
  }

  // Takes the memory for up to `workers` workers, as many as the descriptors allow: each one's
  // buffer, its pages in flight and its pieces of a split page. What memory refuses is left to
  // fewer workers, and kSpareMemory stays free for the rest of the run.
  void add_workers(int workers) {
    workers = std::clamp(workers, 0, kMaxWorkers);
    if (workers == 0) return;
    budget_.count(workers);
    const auto wanted = static_cast<std::size_t>(budget_.workers(workers));
    if (wanted == 0) return;
    std::unique_ptr<char[]> spare(new (std::nothrow) char[kSpareMemory]);
    if (spare == nullptr) return;
    std::vector<ReadBuffer> buffers;
    try {
      buffers.reserve(wanted);
      threads_.reserve(wanted);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      ReadBuffer b = new_read_buffer();
      if (b == nullptr) break;
      buffers.push_back(std::move(b));
    }
    // Fewer workers, fewer pages in flight, until the slots fit; the writer's one slot stays
    // until more can be had. The workers that open pages come first, so memory drops those that
    // read pieces only before them.
    const auto opening = [&] {
      return std::min(budget_.page_workers(static_cast<int>(buffers.size())),
                      os_tables_of_their_own() ? kMaxWorkers : kMostPageWorkers);
    };
    const auto window = [&] {
      return static_cast<std::size_t>(std::max(opening(), 1)) * kPagesPerWorker;
    };
    while (!buffers.empty() && !pages_.reserve(window())) buffers.pop_back();
    if (buffers.size() >= 2 && budget_.may_split()) {
      // Without the memory for pieces every page is read whole.
      split_.reserve((buffers.size() + 1) * kPiecesPerWorker);
    }
    page_workers_ = static_cast<std::size_t>(opening());
    // Without a split, a worker that opens no page has nothing to do.
    if (!split_.reserved()) buffers.resize(page_workers_);
    if (buffers.empty()) return;
    buffers_ = std::move(buffers);
  }

  void harvest(SearchRec& hledat, const ShortString& maska, Text& vystup, const TextSettings& pages,
               const PageSettled& settled) {
    hledat_ = &hledat;
    maska_ = maska;
    settings_ = pages;
    vystup_ = &vystup;
    line_end_copy_ = vystup.line_end;
    line_end_ = line_end_copy_.view();
    start_workers();
    write_all(settled);
    finish();
  }

  // Stops the workers. Waits for each to leave its loop, except one inside a call on a page or a
  // piece (WorkerCalls): the run no longer needs that call, which may never return; it ends on its
  // own once the call returns. Once; safe on a pipeline whose memory was only partly taken.
  void finish() {
    if (finished_) return;
    finished_ = true;
    stop_.store(true);
    // The split is over before the idle workers look again: a worker that keeps a split to its
    // end then finds it over.
    split_.end();
    work_.tell(true);
    pages_.wake_all();
    calls_.wait_left_or_inside(static_cast<int>(threads_.size()));
    for (std::thread& t : threads_) t.detach();
    threads_.clear();
    writer_reader_.close();
    // A page handed on open that no worker took is closed here; one that a worker took, that
    // worker closes.
    const std::size_t handed = handoff_.exchange(kNoPage);
    if (handed != kNoPage) {
      OpenPage page = pages_.slot(handed).take_handed();
      budget_.close(&page);
    }
    // A page is split only while it is the head page and not yet written, and the writer, which
    // alone ends the run, leaves a split page only through drain_split(), which ends the split; a
    // worker that holds the head page after the writer stopped finds the stop set in
    // Split::begin(). The page is closed by the last reader of a piece, or here.
    if (split_.reserved()) split_.close_when_idle();
  }

 private:
  Pipeline() = default;

  // Each worker holds the pipeline until it ends.
  void start_workers() {
    LiveWorkers& live = live_workers();
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      live.started();
      try {
        threads_.emplace_back([self = shared_from_this(), i, &live]() mutable {
          self->work(self->buffers_[i].get(), i < self->page_workers_);
          self.reset();
          live.ended_one();
        });
      } catch (const std::exception&) {
        live.ended_one();
        break;  // as many as the system gives
      }
    }
  }

  // ---- the writer ----

  void write_all(const PageSettled& settled) {
    for (;;) {
      feed();
      const std::size_t head = pages_.head();
      if (head == pages_.fed()) return;  // the listing is done
      Slot& slot = pages_.slot(head);
      PageResult result{PageEnd::kRead, 0};
      std::size_t handed = head;
      // No worker has it (a page handed to the workers may still wait for one, while they hold
      // later pages), or it went back to this thread: this thread reads it, straight into the
      // output.
      bool here = pages_.take_exactly(head) || handoff_.compare_exchange_strong(handed, kNoPage);
      if (!here && !drain(slot, &result, &here)) return;
      if (here) result = harvest_here(slot, head);
      if (vystup_->os_error != 0) return;
      settled(slot.name(), result);
      pages_.written();
    }
  }

  // The head page, read on this thread: the page it opened aside and handed on, taken back, or
  // opened now.
  PageResult harvest_here(Slot& slot, std::size_t number) {
    OpenPage page = slot.take_handed();
    if (page.handle == kUnusedHandle) {
      const PageResult opened = open_as_the_one_reader(slot, &page);
      if (opened.end != PageEnd::kRead) return opened;
    }
    if (try_split(page, number)) return drain_split();
    DirectOut out(*vystup_);
    const PageResult r = read_page(page, maska_, writer_buffer_.get(), out);
    budget_.close(&page);
    return r;
  }

  // Opens the head page on this thread. A refusal for want of a descriptor while other pages are
  // open is not yet the page's failure: the count made before the run cannot see a limit lowered
  // since, nor the system's table filling. The loop then goes on as the one reader, which holds
  // no page but the one it opens (become_the_one_reader()), and the open is tried again; a
  // refusal met alone is the page's, as the one reader meets it.
  PageResult open_as_the_one_reader(Slot& slot, OpenPage* page) {
    for (;;) {
      bool alone = true;
      const PageResult r = budget_.open(slot.name(), slot.whole_name(), settings_, page, &alone);
      if (r.end != PageEnd::kNoOpen || !os_out_of_descriptors(r.reason) || alone ||
          !become_the_one_reader()) {
        return r;
      }
    }
  }

  // From here on no worker opens a page (they still read pieces, which open nothing); the workers
  // that hold a page the writer has not begun to write give it back to be read here, and a page
  // handed on open that no worker took is closed, to be read here too. Waits until no page is
  // open but a split page whose only readers read past its end; no worker opens one after that
  // (DescriptorBudget::open_unless()). False when the loop was the one reader already and no other
  // page was open: the refusal stands.
  bool become_the_one_reader() {
    const bool was = one_reader_.exchange(true);
    std::size_t handed = handoff_.load();
    if (handed != kNoPage && handoff_.compare_exchange_strong(handed, kNoPage)) {
      Slot& slot = pages_.slot(handed);
      OpenPage page = slot.take_handed();
      budget_.close(&page);
      slot.taken_back();
    }
    pages_.wake_all();  // parked readers and readers waiting for a chunk look again
    const int left = split_.reserved() && split_.is_open() ? 1 : 0;
    if (was && budget_.open_now() <= left) return false;
    budget_.wait_until_open_at_most(left);
    return true;
  }

  // Publishes pages from the search. Pages go in batches, once half the window is free, so that
  // waking the workers costs one call for many pages rather than one for each.
  void feed() {
    if (listing_done_) return;
    const std::size_t fed = pages_.fed();
    const std::size_t head = pages_.head();
    const std::size_t free = pages_.window() - (fed - head);
    if (fed != head && 2 * free < pages_.window()) return;
    std::size_t added = 0;
    for (; added < free; ++added) {
      // Only this thread touches the search; the slot is free, so no reader looks at it.
      while (dos_error == 0 && is_directory(*hledat_)) find_next(*hledat_);
      if (dos_error != 0) {
        listing_done_ = true;
        break;
      }
      pages_.slot(fed + added).prepare(hledat_->name, hledat_->whole_name);
      find_next(*hledat_);
    }
    if (added == 0) return;
    pages_.publish(fed + added);
    if (!threads_.empty()) work_.tell(true);
  }

  // Writes the output of `slot` as it comes, and gives its result; false when a write failed. A
  // split page is written piece by piece. *again (where given): the page went back to this
  // thread, which is to read it itself; nothing of it is written.
  bool drain(Slot& slot, PageResult* result, bool* again = nullptr) {
    for (;;) {
      SlotOutput out;
      // While the head page is read elsewhere, this thread reads a later page itself.
      while (!slot.try_take(&out)) {
        if (!read_aside()) {
          slot.wait_take(&out);
          break;
        }
      }
      if (out.again && again != nullptr) {
        *again = true;
        return true;
      }
      *result = out.result;
      for (int i = 0; i < out.count; ++i)
        write_bytes(*vystup_, std::string_view(out.chunks[i].bytes, out.chunks[i].size));
      slot.give_back(out);
      if (vystup_->os_error != 0) return false;
      if (out.split) {
        *result = drain_split();
        return vystup_->os_error == 0;
      }
      if (out.done) return true;
    }
  }

  // Writes the pieces of the split page in order and closes it; gives the page's result.
  PageResult drain_split() {
    PageResult result{PageEnd::kRead, 0};
    for (std::uint64_t k = 0;; ++k) {
      // A piece that no worker has taken is read here: the workers may all be busy with later
      // pages (or hold large ones until their turn), and the split must go on regardless.
      if (split_.take_exactly(k)) {
        DirectOut direct(*vystup_);
        split_.read_piece(k, writer_buffer_.get(), maska_, line_end_, &direct, writer_reader_);
      }
      // A piece is a page of its own to drain, once its slot holds it.
      Slot& slot = split_.slot(k);
      slot.wait_piece(k, StopTest(stop_));
      PageResult r;
      if (stop_.load() || !drain(slot, &r)) break;
      const bool ends = slot.ends_page();
      if (r.end != PageEnd::kRead) result = r;
      if (split_.drained(k, ends)) break;
      work_.tell(false);  // one more piece may be taken: one worker is enough
    }
    // No piece is taken any more. The pieces still being read lie past the page's end (or the run
    // stops): the one reader never reads there, so nothing waits for them, and the last one out
    // closes the page; a worker that keeps the split to its end closes it now (it looks again).
    split_.end();
    work_.tell(true);
    writer_reader_.close();
    split_.close_when_idle();
    return result;
  }

  // A small page after the head, taken and read by the writer while a worker reads the head page,
  // so that its time is not spent waiting. Its output goes to its slot's chunks like a worker's;
  // a page that fits one chunk cannot make the writer wait for itself. A page that may not fit
  // goes to a worker instead, open as it is, so that each page is opened once, as by the one
  // reader. True when a page was taken. As the one reader, the writer reads no page aside.
  bool read_aside() {
    if (threads_.empty() || one_reader_.load() || handoff_.load() != kNoPage) return false;
    std::size_t t;
    if (!pages_.take(&t)) return false;
    Slot& slot = pages_.slot(t);
    OpenPage page;
    PageResult r = budget_.open(slot.name(), slot.whole_name(), settings_, &page);
    const bool opened = r.end == PageEnd::kRead;
    if (opened && (page.size == 0 || page.size > kChunkSize)) {
      slot.hand(page);
      handoff_.store(t);
      // One wake could go to a worker that reads pieces only.
      work_.tell(page_workers_ < threads_.size());
      return true;
    }
    ChunkOut out(slot, line_end_, StopTest(stop_));
    if (opened) {
      r = read_page(page, maska_, writer_buffer_.get(), out);
      budget_.close(&page);
    } else if (r.end == PageEnd::kNoOpen && os_out_of_descriptors(r.reason)) {
      slot.refused();  // not yet the page's failure: it is opened again as the head page
    }
    out.finish(r);
    return true;
  }

  // ---- the workers ----

  // Whether `page` is large enough to be split, and workers can share it.
  bool splits(const OpenPage& page) const {
    return page.size >= kSplitFrom && split_.reserved() && threads_.size() >= 2;
  }

  // Sets up the split of `page`, page number `number`, when it splits, no other page is split,
  // and it is the head page. The page then belongs to the split.
  bool try_split(const OpenPage& page, std::size_t number) {
    if (!splits(page)) return false;
    if (number != pages_.head_seen()) return false;
    if (!split_.begin(page, stop_, budget_, &calls_)) return false;
    work_.tell(true);
    return true;
  }

  struct Job {
    bool piece;
    std::size_t number;
  };

  // The next page or piece for a worker, or false when the run stops; only pieces for a worker
  // that opens no `pages`. A page handed on open lies in the process's table: only a worker in
  // that table (not `own_table`) takes it; otherwise the writer reads it as the head page.
  bool take(Job* job, bool page_reader, bool own_table, PieceReader& reader) {
    for (;;) {
      // As the one reader, the loop lets no worker open a page.
      const bool pages = page_reader && !one_reader_.load();
      const bool handed_pages = pages && !own_table;
      std::size_t handed = handed_pages ? handoff_.load() : kNoPage;
      if (handed != kNoPage && handoff_.compare_exchange_strong(handed, kNoPage)) {
        *job = Job{false, handed};
        return true;
      }
      std::uint64_t k;
      if (split_.maybe_open() && split_.take(&k, reader)) {
        *job = Job{true, static_cast<std::size_t>(k)};
        return true;
      }
      std::size_t page;
      if (pages && pages_.take(&page)) {
        *job = Job{false, page};
        return true;
      }
      work_.wait([&] {
        if (stop_.load()) return true;
        if (pages && !one_reader_.load() &&
            ((handed_pages && handoff_.load() != kNoPage) || pages_.has_untaken())) {
          return true;
        }
        return split_.piece_ready(reader);
      });
      if (stop_.load()) return false;
    }
  }

  void work(char* buffer, bool pages) {
    // A descriptor table of its own, where the system gives one: every open and close of a page
    // in the process's one table takes that table's lock, which readers on many cores queue at.
    // Where it is refused, the worker shares the process's table as the writer does.
    const bool own_table = os_own_descriptor_table();
    // In the process's table, a worker that opens no page may hold no page opened again either.
    PieceReader reader(own_table || pages);
    Job job;
    while (take(&job, pages, own_table, reader)) {
      if (job.piece) {
        split_.read_piece(job.number, buffer, maska_, line_end_, nullptr, reader);
      } else {
        reader.close();
        read_page_taken(pages_.slot(job.number), job.number, buffer, reader);
      }
    }
    reader.close();
    os_drop_thread_files();
    calls_.left();
  }

  // The split page lies in this worker's own table, where no other thread can close it: the
  // worker reads its pieces while any may be taken, then waits until the split is over (the
  // writer has drained the piece the page ends in, or the run stops: a wait for the writer) and
  // closes it, before it turns to other pages. Nothing here waits for a piece read past the
  // page's end: those are read through the page opened again.
  void keep_split_to_its_end(char* buffer, PieceReader& reader) {
    for (;;) {
      std::uint64_t k;
      if (split_.take(&k, reader)) {
        split_.read_piece(k, buffer, maska_, line_end_, nullptr, reader);
        continue;
      }
      if (split_.over().load()) break;
      work_.wait([&] { return split_.over().load() || split_.piece_ready(reader); });
    }
    split_.close_when_idle();
  }

  // Page `number`, taken by a worker, whose output goes to `slot`: opened here, or handed on open
  // by the writer. It goes back to the writer where its open is refused for want of a descriptor,
  // or where the loop goes on as the one reader before the writer begins to write it.
  void read_page_taken(Slot& slot, std::size_t number, char* buffer, PieceReader& reader) {
    const StopTest stopped = StopTest::page(stop_, one_reader_);
    ChunkOut out(slot, line_end_, stopped);
    OpenPage page = slot.take_handed();
    PageResult r{PageEnd::kRead, 0};
    if (page.handle == kUnusedHandle) {
      if (out.stopped()) {
        out.finish(r);  // gone back unopened, or the run stops
        return;
      }
      bool withheld;
      {
        const WorkerCalls::Call call(&calls_);
        withheld =
            !budget_.open_unless(one_reader_, slot.name(), slot.whole_name(), settings_, &page, &r);
      }
      // Withheld as the loop goes on as the one reader, or refused for want of a descriptor: the
      // page goes back to the writer, to be opened there.
      if (withheld || (r.end == PageEnd::kNoOpen && os_out_of_descriptors(r.reason))) {
        slot.refused();
        r = {PageEnd::kRead, 0};
        out.finish(r);
        return;
      }
    }
    if (r.end == PageEnd::kRead) {
      if (splits(page) && number != pages_.head_seen()) {
        // A large page is split once it is the head page; until then this reader keeps it.
        slot.park(
            [&] { return number == pages_.head_seen() || stop_.load() || one_reader_.load(); });
        if (slot.gives_back(stopped)) {
          budget_.close(&page);
          out.finish(r);
          return;
        }
      }
      if (try_split(page, number)) {
        slot.mark_split();
        if (split_.held_here_alone()) keep_split_to_its_end(buffer, reader);
        return;
      }
      r = read_page(page, maska_, buffer, out,
                    [this](OsHandle h, void* to, std::size_t n, int* reason) {
                      const WorkerCalls::Call call(&calls_);
                      return os_read(h, to, n, reason);
                    });
      budget_.close(&page);
    }
    out.finish(r);
  }

  // The writer's state; this thread alone uses it.
  SearchRec* hledat_ = nullptr;
  Text* vystup_ = nullptr;
  ReadBuffer writer_buffer_;
  // How the writer reads pieces; it may hold the split page opened again, which it closes itself
  // (its table is the process's), at each split's end and at finish().
  PieceReader writer_reader_{true};
  bool listing_done_ = false;
  bool finished_ = false;

  // Set before the workers start, then fixed: copies, as a worker left inside a call may still
  // use them once the run has returned.
  ShortString maska_;
  TextSettings settings_{};  // how pages are opened
  ShortString line_end_copy_;
  std::string_view line_end_;  // line_end_copy_'s bytes

  // Taken before the run, then fixed.
  DescriptorBudget budget_;
  std::vector<ReadBuffer> buffers_;  // one per worker
  std::size_t page_workers_ = 0;     // the first workers, which open pages; the others read pieces
  std::vector<std::thread> threads_;

  PageWindow pages_;
  Split split_;

  WorkQueue work_;
  WorkerCalls calls_;
  std::atomic<bool> stop_{false};  // the run stops: readers drop what they do
  // An open was refused for want of a descriptor: the loop goes on as the one reader
  // (become_the_one_reader()). Set by the writer alone, never cleared.
  std::atomic<bool> one_reader_{false};
  // A page the writer took and gives to a worker, or kNoPage.
  static constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> handoff_{kNoPage};
};

std::unique_ptr<PageLoop> PageLoop::reserve() {
  std::shared_ptr<Pipeline> p = Pipeline::reserve();
  if (p == nullptr) return nullptr;
  return std::unique_ptr<PageLoop>(new (std::nothrow) PageLoop(std::move(p)));
}

void PageLoop::add_workers(int workers) {
  pipeline_->add_workers(workers);
}

PageLoop::PageLoop(std::shared_ptr<Pipeline> p) : pipeline_(std::move(p)) {}
PageLoop::~PageLoop() {
  pipeline_->finish();
}

void PageLoop::harvest(SearchRec& hledat, const ShortString& maska, Text& vystup,
                       const TextSettings& pages, const PageSettled& settled) {
  pipeline_->harvest(hledat, maska, vystup, pages, settled);
}

}  // namespace linkharvest
