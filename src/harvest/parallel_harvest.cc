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
// to a worker as the page it is, not as a third kind. Runs of small pages taken as one item were
// measured at no gain (bench/TRIED.md) and are not made.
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
//    piece k asks for it; drained <= taken <= pieces. The writer drains the pieces in order, reads
//    a piece that nobody took itself, and closes the page once none is being read. Checked in
//    Split::ready(), at every take and every look for a piece; try_split() splits only the
//    head page, and Split::begin() only one at a time.
// 5. The pages open at once are at most the budget: each reader (the writer and every worker)
//    holds at most one page of its own (and, while it opens one, what an open takes at its peak,
//    os_descriptors_per_open()), and the split page is one more, so the readers of pages are as
//    many as the free descriptors allow, and at most kMostPageWorkers beside the writer. Workers
//    beyond them (where descriptors are few, or on many cores) take pieces only, which open
//    nothing. No reader ever waits for a descriptor; an open that fails for want of one (the
//    count cannot foresee another process's use of the system's table) is reported as the one
//    reader of a one-thread run would meet it. Checked in DescriptorBudget::open(), at every open.
// 6. Nobody waits for a later page or piece than its own, except the writer for the head page and
//    a piece for the one before it: every wait ends. A worker that holds a large page which is
//    not yet the head page keeps it until the writer reaches it; its descriptor is its own. Held
//    by the waits of slot.h's table, each of which names the step that ends it.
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
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "harvest/checks.h"
#include "harvest/descriptor_budget.h"
#include "harvest/slot.h"
#include "harvest/split.h"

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
// The most workers that open pages, beside the writer. Every open and close of a page takes the
// kernel's lock of the process's one descriptor table, and a page takes two of each (the look
// that opens nothing, and the page reopened as the file looked at): measured on 100,000 pages of
// 2 KB, 15 readers spent most of their time on that lock (420 ms against 264 ms for 8). The
// workers beyond these read the pieces of a large page only, which open nothing.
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

}  // namespace

class Pipeline {
 public:
  // Takes the memory for the writer; nullptr when it cannot be had.
  static std::unique_ptr<Pipeline> reserve() {
    std::unique_ptr<Pipeline> p(new (std::nothrow) Pipeline);
    if (p == nullptr) return nullptr;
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
      return std::min(budget_.page_workers(static_cast<int>(buffers.size())), kMostPageWorkers);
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

  ~Pipeline() { finish(); }

  void harvest(SearchRec& hledat, const ShortString& maska, Text& vystup, const TextSettings& pages,
               const PageSettled& settled) {
    hledat_ = &hledat;
    maska_ = &maska;
    settings_ = &pages;
    vystup_ = &vystup;
    line_end_ = vystup.line_end.view();
    start_workers();
    write_all(settled);
    finish();
  }

 private:
  Pipeline() = default;

  void start_workers() {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      try {
        threads_.emplace_back([this, i] { work(buffers_[i].get(), i < page_workers_); });
      } catch (const std::exception&) {
        break;  // as many as the system gives
      }
    }
  }

  // Stops the workers and waits for them. Safe on a pipeline whose memory was only partly taken.
  void finish() {
    stop_.store(true);
    work_.tell(true);
    split_.end();
    pages_.wake_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // No split page is open here: a page is split only while it is the head page and not yet
    // written, and the writer, which alone ends the run, leaves a split page only through
    // drain_split(), which closes it; a worker that holds the head page after the writer stopped
    // finds the stop set in Split::begin(). Should that change, the page is closed all the same.
    const bool open = split_.reserved() && split_.is_open();
    check_invariant([&] { return !open; }, "the run ends with no page split");
    if (open) split_.close(budget_);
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
      if (pages_.take_exactly(head) || handoff_.compare_exchange_strong(handed, kNoPage)) {
        // No worker has it (a page handed to the workers may still wait for one, while they hold
        // later pages): this thread reads it, straight into the output.
        result = harvest_here(slot, head);
      } else if (!drain(slot, &result)) {
        return;
      }
      if (vystup_->os_error != 0) return;
      settled(slot.name(), result);
      pages_.written();
    }
  }

  // The head page, read on this thread.
  PageResult harvest_here(Slot& slot, std::size_t number) {
    OpenPage page;
    const PageResult opened = budget_.open(slot.name(), slot.whole_name(), *settings_, &page);
    if (opened.end != PageEnd::kRead) return opened;
    if (try_split(page, number)) return drain_split();
    DirectOut out(*vystup_);
    const PageResult r = read_page(page, *maska_, writer_buffer_.get(), out);
    budget_.close(&page);
    return r;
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
  // split page is written piece by piece.
  bool drain(Slot& slot, PageResult* result) {
    for (;;) {
      SlotOutput out;
      // While the head page is read elsewhere, this thread reads a later page itself.
      while (!slot.try_take(&out)) {
        if (!read_aside()) {
          slot.wait_take(&out);
          break;
        }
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
        split_.read_piece(k, writer_buffer_.get(), *maska_, line_end_, stop_, &direct);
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
    // No piece is taken any more; the page is closed once none is being read.
    split_.end();
    split_.close(budget_);
    return result;
  }

  // A small page after the head, taken and read by the writer while a worker reads the head page,
  // so that its time is not spent waiting. Its output goes to its slot's chunks like a worker's;
  // a page that fits one chunk cannot make the writer wait for itself. A page that may not fit
  // goes to a worker instead. True when a page was taken.
  bool read_aside() {
    if (threads_.empty() || handoff_.load() != kNoPage) return false;
    std::size_t t;
    if (!pages_.take(&t)) return false;
    Slot& slot = pages_.slot(t);
    OpenPage page;
    PageResult r = budget_.open(slot.name(), slot.whole_name(), *settings_, &page);
    const bool opened = r.end == PageEnd::kRead;
    if (opened && (page.size == 0 || page.size > kChunkSize)) {
      budget_.close(&page);
      handoff_.store(t);
      // One wake could go to a worker that reads pieces only.
      work_.tell(page_workers_ < threads_.size());
      return true;
    }
    ChunkOut out(slot, line_end_, StopTest(stop_));
    if (opened) {
      r = read_page(page, *maska_, writer_buffer_.get(), out);
      budget_.close(&page);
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
    if (!split_.begin(page, stop_)) return false;
    work_.tell(true);
    return true;
  }

  struct Job {
    bool piece;
    std::size_t number;
  };

  // The next page or piece for a worker, or false when the run stops; only pieces for a worker
  // that opens no `pages`.
  bool take(Job* job, bool pages) {
    for (;;) {
      std::size_t handed = pages ? handoff_.load() : kNoPage;
      if (handed != kNoPage && handoff_.compare_exchange_strong(handed, kNoPage)) {
        *job = Job{false, handed};
        return true;
      }
      std::uint64_t k;
      if (split_.maybe_open() && split_.take(&k)) {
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
        if (pages && (handoff_.load() != kNoPage || pages_.has_untaken())) return true;
        return split_.piece_ready();
      });
      if (stop_.load()) return false;
    }
  }

  void work(char* buffer, bool pages) {
    Job job;
    while (take(&job, pages)) {
      if (job.piece) {
        split_.read_piece(job.number, buffer, *maska_, line_end_, stop_, nullptr);
      } else {
        read_page_taken(pages_.slot(job.number), job.number, buffer);
      }
    }
  }

  // Page `number`, taken by a worker, whose output goes to `slot`.
  void read_page_taken(Slot& slot, std::size_t number, char* buffer) {
    ChunkOut out(slot, line_end_, StopTest(stop_));
    OpenPage page;
    PageResult r = budget_.open(slot.name(), slot.whole_name(), *settings_, &page);
    if (r.end == PageEnd::kRead) {
      if (splits(page) && number != pages_.head_seen()) {
        // A large page is split once it is the head page; until then this reader keeps it.
        slot.park([&] { return number == pages_.head_seen() || stop_.load(); });
      }
      if (try_split(page, number)) {
        slot.mark_split();
        return;
      }
      r = read_page(page, *maska_, buffer, out);
      budget_.close(&page);
    }
    out.finish(r);
  }

  // The writer's state; this thread alone uses it.
  SearchRec* hledat_ = nullptr;
  const ShortString* maska_ = nullptr;
  const TextSettings* settings_ = nullptr;  // how pages are opened; set before the workers start
  Text* vystup_ = nullptr;
  std::string_view line_end_;
  ReadBuffer writer_buffer_;
  bool listing_done_ = false;

  // Taken before the run, then fixed.
  DescriptorBudget budget_;
  std::vector<ReadBuffer> buffers_;  // one per worker
  std::size_t page_workers_ = 0;     // the first workers, which open pages; the others read pieces
  std::vector<std::thread> threads_;

  PageWindow pages_;
  Split split_;

  WorkQueue work_;
  std::atomic<bool> stop_{false};  // the run stops: readers drop what they do
  // A page the writer took and gives to a worker, or kNoPage.
  static constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> handoff_{kNoPage};
};

std::unique_ptr<PageLoop> PageLoop::reserve() {
  std::unique_ptr<Pipeline> p = Pipeline::reserve();
  if (p == nullptr) return nullptr;
  return std::unique_ptr<PageLoop>(new (std::nothrow) PageLoop(std::move(p)));
}

void PageLoop::add_workers(int workers) {
  pipeline_->add_workers(workers);
}

PageLoop::PageLoop(std::unique_ptr<Pipeline> p) : pipeline_(std::move(p)) {}
PageLoop::~PageLoop() = default;

void PageLoop::harvest(SearchRec& hledat, const ShortString& maska, Text& vystup,
                       const TextSettings& pages, const PageSettled& settled) {
  pipeline_->harvest(hledat, maska, vystup, pages, settled);
}

}  // namespace linkharvest
