// The page loop and its workers.
//
// The writer (the calling thread) lists the pages, writes their values to the output and settles
// each page, in listing order; the workers read pages beside it. Pages are numbered in listing
// order. No decision waits for a time: every wait below is for a change that another thread is
// bound to make.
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
// to a worker as the page it is, not as a third kind. A run of small pages can become one item of
// the first kind without a new mechanism: its taker moves taken on by the run's length and reads
// its pages one after another, each into its own slot, and the writer drains the slots in order
// as it does now.
//
// The mechanisms, each an object with its own lock (or its own atomics) and its invariants:
// - Slot: the output of one page or piece in flight: its chunks, whether it is done, its result.
// - PageWindow: the pages listed (fed), taken and written (head), and their slots.
// - Split: the split page, its pieces taken, drained and being read, and its piece slots.
// - DescriptorBudget: the files the run may open, counted once before the first page is opened.
// - WorkQueue: where idle workers wait for a page or a piece.
//
// What holds at every moment (each is checked where kCheckInvariants is set):
// 1. head <= taken <= fed <= head + window: the writer alone publishes pages and moves head on;
//    page p is held by slot p % window from its publishing until it is written. Pages are taken
//    in order, each by one thread, by moving taken on with a compare-and-swap.
// 2. The writer writes only the head page, its chunks in order as they are sealed, and settles it
//    once it is done; no byte of a later page reaches the output before.
// 3. A slot owns at most kChunksPerSlot chunks for the whole run; each is spare, sealed (waiting
//    for the writer) or being filled by the slot's one reader. A reader whose slot has none spare
//    waits for the writer, which gives the head slot's chunks back as it writes them. A page the
//    writer reads aside fits its slot's first chunk, so the writer never waits for itself.
// 4. At most one page is split, and only while it is the head page. Piece k is taken only while
//    k + 1 < drained + pieces window, so piece k - 1 still holds its end state in its slot when
//    piece k asks for it; drained <= taken <= pieces. The writer drains the pieces in order, reads
//    a piece that nobody took itself, and closes the page once none is being read.
// 5. The pages open at once are at most the budget: each reader (the writer and every worker)
//    holds at most one page of its own (and, while it opens one, what an open takes at its peak,
//    os_descriptors_per_open()), and the split page is one more, so the readers of pages are as
//    many as the free descriptors allow, and at most kMostPageWorkers beside the writer. Workers
//    beyond them (where descriptors are few, or on many cores) take pieces only, which open
//    nothing. No reader ever waits for a descriptor; an open that fails for
//    want of one (the count cannot foresee another process's use of the system's table) is
//    reported as the one reader of a one-thread run would meet it.
// 6. Nobody waits for a later page or piece than its own, except the writer for the head page and
//    a piece for the one before it: every wait ends. A worker that holds a large page which is
//    not yet the head page keeps it until the writer reaches it; its descriptor is its own.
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
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/copy_bytes.h"
#include "harvest/checks.h"
#include "platform/os_descriptors.h"

namespace linkharvest {
namespace {

// Pages in flight per worker: enough to keep every worker busy behind a slow page.
constexpr std::size_t kPagesPerWorker = 4;
constexpr int kMaxWorkers = 32;
// The most workers that open pages, beside the writer. Every open and close of a page takes the
// kernel's lock of the process's one descriptor table, and a page takes two of each (the look
// that opens nothing, and the page reopened as the file looked at): measured on 100,000 pages of
// 2 KB, 15 readers spent most of their time on that lock (420 ms against 264 ms for 8). The
// workers beyond these read the pieces of a large page only, which open nothing.
constexpr int kMostPageWorkers = 7;
constexpr std::size_t kPiecesPerWorker = 2;
// The piece number of a piece slot that holds none.
constexpr std::uint64_t kNoPiece = ~std::uint64_t{0};
// Memory left free by the workers' share, for what the run still allocates (its messages).
constexpr std::size_t kSpareMemory = std::size_t{1} << 20;

char* new_chunk() {
  return new (std::nothrow) char[kChunkSize];
}

// A run of output bytes in a chunk.
struct Sealed {
  char* bytes;
  std::size_t size;
};

// The output of a page or a piece of one in flight. Every member is guarded by `mutex` but `name`
// and `whole_name`, which the writer sets while the slot is free, before it publishes the page,
// and which are only read afterwards. The chunks `owned` holds live as long as the slot.
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;  // output sealed, done or split, a chunk given back, a wake
  bool writer_waits = false;
  bool reader_waits = false;
  bool successor_waits = false;  // a piece: the next piece waits for its end state
  std::unique_ptr<char[]> owned[kChunksPerSlot];
  int owned_count = 0;
  char* spare[kChunksPerSlot] = {};
  int spare_count = 0;
  Sealed sealed[kChunksPerSlot] = {};  // in order, not yet taken by the writer
  int sealed_count = 0;
  int filling = 0;  // chunks its reader holds (0 or 1)
  int writing = 0;  // chunks the writer holds, taken from `sealed` and not yet given back
  bool done = false;
  PageResult result{PageEnd::kRead, 0};

  // A page: its name and whole name (SearchRec's), set by the writer before the page is
  // published; whether it is split; whether its reader holds it until the writer reaches it.
  ShortString name;
  const char* whole_name = nullptr;
  bool split = false;
  bool parked = false;

  // A piece: which one, whether the page ends in it (its end, a 0x1A, a failed read), and the
  // scanner's state at its end.
  std::uint64_t piece = kNoPiece;
  bool ends_page = false;
  ScannerState end_state;

  // Takes its first chunk; false when memory refuses it.
  bool reserve() {
    owned[0].reset(new_chunk());
    if (owned[0] == nullptr) return false;
    owned_count = 1;
    spare[spare_count++] = owned[0].get();
    return true;
  }

  // Every chunk is spare, sealed, being filled or being written, and there are no more than the
  // slot may own.
  // Under mutex.
  void check_chunks() const {
    check_invariant(
        [&] {
          return owned_count <= kChunksPerSlot &&
                 spare_count + sealed_count + filling + writing == owned_count;
        },
        "a slot's chunks are spare, sealed, being filled or written, within its share");
  }

  // Makes it ready for a new page or piece; under mutex, with no reader at work in it.
  void clear() {
    for (int i = 0; i < sealed_count; ++i) spare[spare_count++] = sealed[i].bytes;
    sealed_count = 0;
    check_chunks();
    done = false;
    split = false;
    result = {PageEnd::kRead, 0};
    ends_page = false;
    end_state = ScannerState{};
  }
};

// Reserves `n` slots, each with its first chunk; nullptr when memory refuses any.
std::unique_ptr<Slot[]> reserve_slots(std::size_t n) {
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[n]);
  for (std::size_t i = 0; slots != nullptr && i < n; ++i) {
    if (!slots[i].reserve()) slots.reset();
  }
  return slots;
}

// The files the run may open beside those it holds, counted before its first page: each reader
// (the writer and every worker) needs what one open takes at its peak, and the split page one more.
// Every open and close of a page goes through it, so that where invariants are checked the pages
// open at once are counted against it.
class DescriptorBudget {
 public:
  // Counts the free descriptors, up to what `workers` readers beside the writer and a split page
  // would need. Sets how many workers may run, how many of them open pages, and whether a page
  // may be split. A worker that opens no page reads pieces of the split page only, which holds
  // its descriptor for all of them: so a large page is shared by every worker however few
  // descriptors are free, as long as the split costs no reader of pages or leaves two at least.
  void count(int workers) {
    const int per_open = std::max(os_descriptors_per_open(), 1);
    free_ = os_free_descriptors(per_open * (workers + 1) + 1);
    counted_ = true;
    // The readers that open pages, the writer among them, without a split page and with one.
    const int without_split = free_ / per_open;
    const int with_split = (free_ - 1) / per_open;
    may_split_ =
        workers >= 2 && with_split >= 1 && (with_split == without_split || with_split >= 3);
    if (may_split_) {
      workers_ = workers;
      page_workers_ = std::min(workers, with_split - 1);
    } else {
      workers_ = std::clamp(without_split - 1, 0, workers);
      page_workers_ = workers_;
    }
    most_open_ = page_workers_ + 1 + (may_split_ ? 1 : 0);
  }

  // The workers the descriptors allow (all asked for before count()), and how many of them open
  // pages.
  int workers(int asked) const { return counted_ ? std::min(asked, workers_) : asked; }
  int page_workers(int asked) const { return counted_ ? std::min(asked, page_workers_) : asked; }
  bool may_split() const { return !counted_ || may_split_; }

  PageResult open(const ShortString& name, const char* whole_name, const TextSettings& settings,
                  OpenPage* page) {
    const int now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    check_invariant([&] { return !counted_ || now <= most_open_; },
                    "the pages open at once stay within the descriptors counted");
    const PageResult r = open_page(name, whole_name, settings, page);
    if (r.end != PageEnd::kRead) open_.fetch_sub(1, std::memory_order_relaxed);
    return r;
  }

  void close(OpenPage* page) {
    close_page(page);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  // Set by count() before any worker starts, read only afterwards.
  bool counted_ = false;
  int free_ = 0;
  int workers_ = 0;
  int page_workers_ = 0;
  bool may_split_ = false;
  int most_open_ = 1;         // pages open or being opened at once, the split page among them
  std::atomic<int> open_{0};  // pages open or being opened; only read by the check
};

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
// the writer alone. The counters are atomics (met once per page each); the slots' contents are
// guarded by each slot's mutex, their names written by the writer before it publishes them.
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
    for (std::size_t i = 0; slots_ != nullptr && i < window_; ++i) {
      std::lock_guard lock(slots_[i].mutex);
      slots_[i].changed.notify_all();
    }
  }

 private:
  std::unique_ptr<Slot[]> slots_;  // set before the run, then fixed
  std::size_t window_ = 0;         // set before the run, then fixed
  std::atomic<std::size_t> fed_{0};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> head_{0};
};

// The page read in pieces, one at a time. Its counters are guarded by `mutex`; `page` and
// `pieces` are set under it when a split starts and only read while it lasts; the piece slots'
// contents by each slot's mutex, which comes before `mutex` when both are held.
struct Split {
  std::mutex mutex;
  std::condition_variable idle;  // busy fell to 0
  OpenPage page;
  std::uint64_t pieces = 0;
  bool open = false;              // a page is being split
  bool over = false;              // its end is known or the run stops: no piece is taken any more
  std::uint64_t taken = 0;        // pieces taken
  std::uint64_t drained = 0;      // pieces the writer has written
  int busy = 0;                   // pieces being read now
  std::unique_ptr<Slot[]> slots;  // piece k in slots[k % window]; set before the run, then fixed
  std::size_t window = 0;
  std::atomic<bool> open_hint{false};  // `open`, for a look without the mutex

  Slot& slot(std::uint64_t k) { return slots[k % window]; }

  // Whether a piece may be taken now; under mutex.
  bool piece_ready() const {
    check_invariant(
        [&] {
          return drained <= taken && taken <= pieces && busy >= 0 &&
                 static_cast<std::uint64_t>(busy) <= taken &&
                 (taken == 0 || taken < drained + window);
        },
        "pieces are taken in order within the window behind the pieces drained");
    return open && !over && taken < pieces && taken + 1 < drained + window;
  }

  // Takes the next piece if one is ready (any piece, or only piece `only`); under mutex.
  bool take(std::uint64_t* k, std::uint64_t only = kNoPiece) {
    if (!piece_ready() || (only != kNoPiece && taken != only)) return false;
    *k = taken++;
    ++busy;
    return true;
  }

  void wake_all() {
    for (std::size_t i = 0; slots != nullptr && i < window; ++i) {
      std::lock_guard lock(slots[i].mutex);
      slots[i].changed.notify_all();
    }
  }
};

// Where idle workers wait for work. Whatever makes work (a page published, a piece that may be
// taken, a page handed over, the stop) is set before tell(), and a waiter looks under the lock
// that tell() takes, so no wake is lost.
class WorkQueue {
 public:
  // Wakes one waiter, or all of them when more than one item came.
  void tell(bool all) {
    std::lock_guard lock(mutex_);
    if (all) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }
  // Waits until ready() holds; ready() runs under the lock, which comes before Split::mutex.
  template <typename Ready>
  void wait(const Ready& ready) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, ready);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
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
      split_.window = (buffers.size() + 1) * kPiecesPerWorker;
      split_.slots = reserve_slots(split_.window);
    }
    page_workers_ = static_cast<std::size_t>(opening());
    // Without a split, a worker that opens no page has nothing to do.
    if (split_.slots == nullptr) buffers.resize(page_workers_);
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

  // How a reader's values reach the output.
  // The writer's own page: straight into the output file.
  struct DirectOut {
    Text& vystup;
    void put(std::string_view bytes) { write_bytes(vystup, bytes); }
    void put_line(std::string_view value) { write_bytes_line(vystup, value); }
    bool stopped() const { return vystup.os_error != 0; }
  };

  // A page or piece read into its slot's chunks.
  class ChunkOut {
   public:
    ChunkOut(Pipeline& p, Slot& u, bool piece) : p_(p), u_(u), piece_(piece) {}
    void put(std::string_view bytes) {
      while (!bytes.empty()) {
        if (chunk_ == nullptr && !next()) return;
        const std::size_t n = std::min(bytes.size(), kChunkSize - size_);
        std::memcpy(chunk_ + size_, bytes.data(), n);
        size_ += n;
        bytes.remove_prefix(n);
        if (size_ == kChunkSize) seal(false, {});
      }
    }
    // A value and the output's line end: one check of the chunk's room and one store where the
    // line fits the chunk being filled, otherwise as put() stores its two parts.
    void put_line(std::string_view value) {
      const std::string_view end = p_.line_end_;
      if (chunk_ != nullptr && value.size() + end.size() <= kChunkSize - size_) {
        char* to = chunk_ + size_;
        copy_bytes(to, value.data(), value.size());
        copy_bytes(to + value.size(), end.data(), end.size());
        size_ += value.size() + end.size();
        if (size_ == kChunkSize) seal(false, {});
        return;
      }
      put(value);
      put(end);
    }
    bool stopped() const {
      return p_.stop_.load(std::memory_order_relaxed) || (piece_ && p_.split_over());
    }
    // Hands over the rest and the result.
    void finish(const PageResult& r) { seal(true, r); }

   private:
    void seal(bool done, const PageResult& r) {
      std::lock_guard lock(u_.mutex);
      if (size_ != 0) u_.sealed[u_.sealed_count++] = Sealed{chunk_, size_};
      if (size_ == 0 && chunk_ != nullptr) u_.spare[u_.spare_count++] = chunk_;
      if (chunk_ != nullptr) u_.filling = 0;
      chunk_ = nullptr;
      size_ = 0;
      u_.check_chunks();
      if (done) {
        u_.done = true;
        u_.result = r;
      }
      if (u_.successor_waits) {
        u_.changed.notify_all();
      } else if (u_.writer_waits) {
        u_.changed.notify_one();
      }
    }

    // A free chunk to fill; false when the run stops first.
    bool next() {
      std::unique_lock lock(u_.mutex);
      for (;;) {
        if (stopped()) return false;
        if (u_.spare_count > 0) {
          chunk_ = u_.spare[--u_.spare_count];
          u_.filling = 1;
          return true;
        }
        if (u_.owned_count < kChunksPerSlot) {
          u_.owned[u_.owned_count].reset(new_chunk());
          if (u_.owned[u_.owned_count] != nullptr) {
            chunk_ = u_.owned[u_.owned_count++].get();
            u_.filling = 1;
            return true;
          }
        }
        // Every chunk waits for the writer: it gives them back once it reaches this slot.
        u_.reader_waits = true;
        u_.changed.wait(lock);
        u_.reader_waits = false;
      }
    }

    Pipeline& p_;
    Slot& u_;
    bool piece_;  // a piece of the split page: it stops when the split is over
    char* chunk_ = nullptr;
    std::size_t size_ = 0;
  };

  void start_workers() {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      try {
        threads_.emplace_back([this, i] { work(buffers_[i].get(), i < page_workers_); });
      } catch (const std::exception&) {
        break;  // as many as the system gives
      }
    }
  }

  // Stops the workers and waits for them; closes a split page that the writer never reached.
  // Safe on a pipeline whose memory was only partly taken.
  void finish() {
    stop_.store(true);
    work_.tell(true);
    {
      std::lock_guard lock(split_.mutex);
      split_.over = true;
    }
    pages_.wake_all();
    split_.wake_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (split_.open) {
      budget_.close(&split_.page);
      split_.open = false;
    }
  }

  bool split_over() {
    std::lock_guard lock(split_.mutex);
    return split_.over;
  }

  // ---- the writer ----

  void write_all(const PageSettled& settled) {
    for (;;) {
      feed();
      const std::size_t head = pages_.head();
      if (head == pages_.fed()) return;  // the listing is done
      Slot& u = pages_.slot(head);
      PageResult result{PageEnd::kRead, 0};
      std::size_t handed = head;
      if (pages_.take_exactly(head) || handoff_.compare_exchange_strong(handed, kNoPage)) {
        // No worker has it (a page handed to the workers may still wait for one, while they hold
        // later pages): this thread reads it, straight into the output.
        result = harvest_here(u, head);
      } else if (!drain(u, &result)) {
        return;
      }
      if (vystup_->os_error != 0) return;
      settled(u.name, result);
      pages_.written();
    }
  }

  // The head page, read on this thread.
  PageResult harvest_here(Slot& u, std::size_t number) {
    OpenPage page;
    const PageResult opened = budget_.open(u.name, u.whole_name, *settings_, &page);
    if (opened.end != PageEnd::kRead) return opened;
    if (try_split(page, number)) return drain_split();
    DirectOut out{*vystup_};
    const PageResult r = read_page(page, *maska_, line_end_, writer_buffer_.get(), out);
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
      Slot& u = pages_.slot(fed + added);
      {
        std::lock_guard lock(u.mutex);
        u.clear();
      }
      u.name = hledat_->name;
      u.whole_name = hledat_->whole_name;
      find_next(*hledat_);
    }
    if (added == 0) return;
    pages_.publish(fed + added);
    if (!threads_.empty()) work_.tell(true);
  }

  // Writes the output of the slot `u` as it comes, and gives its result; false when a write
  // failed. A split page is written piece by piece.
  bool drain(Slot& u, PageResult* result) {
    for (;;) {
      Sealed batch[kChunksPerSlot];
      int n;
      bool done, split;
      {
        std::unique_lock lock(u.mutex);
        if (u.parked) u.changed.notify_all();  // the writer has reached it
        const auto ready = [&] { return u.sealed_count != 0 || u.done || u.split; };
        while (!ready()) {
          // While the head page is read elsewhere, this thread reads a later page itself.
          lock.unlock();
          const bool read_one = read_aside();
          lock.lock();
          if (read_one) continue;
          u.writer_waits = true;
          u.changed.wait(lock, ready);
          u.writer_waits = false;
        }
        n = u.sealed_count;
        std::copy(u.sealed, u.sealed + n, batch);
        u.sealed_count = 0;
        u.writing = n;
        done = u.done;
        split = u.split;
        *result = u.result;
      }
      for (int i = 0; i < n; ++i)
        write_bytes(*vystup_, std::string_view(batch[i].bytes, batch[i].size));
      {
        std::lock_guard lock(u.mutex);
        for (int i = 0; i < n; ++i) u.spare[u.spare_count++] = batch[i].bytes;
        u.writing = 0;
        u.check_chunks();
        // All: the next piece's reader may wait on the same condition for this one's end.
        if (u.reader_waits) u.changed.notify_all();
      }
      if (vystup_->os_error != 0) return false;
      if (split) {
        *result = drain_split();
        return vystup_->os_error == 0;
      }
      if (done) return true;
    }
  }

  // Writes the pieces of the split page in order and closes it; gives the page's result.
  PageResult drain_split() {
    PageResult result{PageEnd::kRead, 0};
    for (std::uint64_t k = 0;; ++k) {
      Slot& u = split_.slot(k);
      // A piece that no worker has taken is read here: the workers may all be busy with later
      // pages (or hold large ones until their turn), and the split must go on regardless.
      std::uint64_t mine = kNoPiece;
      {
        std::lock_guard lock(split_.mutex);
        split_.take(&mine, k);
      }
      if (mine == k) read_piece(k, writer_buffer_.get(), true);
      PageResult r;
      // A piece is a page of its own to drain, once its slot holds it.
      {
        std::unique_lock lock(u.mutex);
        u.writer_waits = true;
        u.changed.wait(lock, [&] {
          return (u.piece == k && (u.sealed_count != 0 || u.done)) || stop_.load();
        });
        u.writer_waits = false;
      }
      if (stop_.load() || !drain(u, &r)) break;
      bool ends;
      {
        std::lock_guard lock(u.mutex);
        ends = u.ends_page;
      }
      if (r.end != PageEnd::kRead) result = r;
      {
        std::lock_guard lock(split_.mutex);
        ++split_.drained;
        if (ends || k + 1 == split_.pieces) break;
      }
      work_.tell(false);  // one more piece may be taken: one worker is enough
    }
    // No piece is taken any more; the page is closed once none is being read.
    {
      std::lock_guard lock(split_.mutex);
      split_.over = true;
    }
    split_.wake_all();
    {
      std::unique_lock lock(split_.mutex);
      split_.idle.wait(lock, [&] { return split_.busy == 0; });
    }
    // No piece is read any more, and none is taken: the piece slots are made ready for the next
    // split, whose pieces are numbered from 0 again.
    for (std::size_t i = 0; i < split_.window; ++i) {
      Slot& u = split_.slots[i];
      std::lock_guard slot_lock(u.mutex);
      u.clear();
      u.piece = kNoPiece;
    }
    std::lock_guard lock(split_.mutex);
    budget_.close(&split_.page);
    split_.open = false;
    split_.open_hint.store(false, std::memory_order_release);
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
    Slot& u = pages_.slot(t);
    OpenPage page;
    PageResult r = budget_.open(u.name, u.whole_name, *settings_, &page);
    const bool opened = r.end == PageEnd::kRead;
    if (opened && (page.size == 0 || page.size > kChunkSize)) {
      budget_.close(&page);
      handoff_.store(t);
      // One wake could go to a worker that reads pieces only.
      work_.tell(page_workers_ < threads_.size());
      return true;
    }
    ChunkOut out(*this, u, false);
    if (opened) {
      r = read_page(page, *maska_, line_end_, writer_buffer_.get(), out);
      budget_.close(&page);
    }
    out.finish(r);
    return true;
  }

  // ---- the workers ----

  // Whether `page` is large enough to be split, and workers can share it.
  bool splits(const OpenPage& page) const {
    return page.size >= kSplitFrom && split_.slots != nullptr && threads_.size() >= 2;
  }

  // Sets up the split of `page`, page number `number`, when it splits, no other page is split,
  // and it is the head page. The page then belongs to the split.
  bool try_split(const OpenPage& page, std::size_t number) {
    if (!splits(page)) return false;
    if (number != pages_.head_seen()) return false;
    {
      std::lock_guard lock(split_.mutex);
      if (split_.open || stop_.load()) return false;
      split_.page = page;
      split_.pieces = (page.size + kPieceSize - 1) / kPieceSize;
      split_.open = true;
      split_.over = false;
      split_.taken = 0;
      split_.drained = 0;
      split_.busy = 0;
      split_.open_hint.store(true, std::memory_order_release);
    }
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
      if (split_.open_hint.load(std::memory_order_acquire)) {
        std::uint64_t k;
        std::lock_guard lock(split_.mutex);
        if (split_.take(&k)) {
          *job = Job{true, static_cast<std::size_t>(k)};
          return true;
        }
      }
      std::size_t page;
      if (pages && pages_.take(&page)) {
        *job = Job{false, page};
        return true;
      }
      work_.wait([&] {
        if (stop_.load()) return true;
        if (pages && (handoff_.load() != kNoPage || pages_.has_untaken())) return true;
        std::lock_guard split_lock(split_.mutex);
        return split_.piece_ready();
      });
      if (stop_.load()) return false;
    }
  }

  void work(char* buffer, bool pages) {
    Job job;
    while (take(&job, pages)) {
      if (job.piece) {
        read_piece(job.number, buffer);
      } else {
        read_unit(pages_.slot(job.number), job.number, buffer);
      }
    }
  }

  // A page taken by a worker.
  void read_unit(Slot& u, std::size_t number, char* buffer) {
    ChunkOut out(*this, u, false);
    OpenPage page;
    PageResult r = budget_.open(u.name, u.whole_name, *settings_, &page);
    if (r.end == PageEnd::kRead) {
      if (splits(page) && number != pages_.head_seen()) {
        // A large page is split once it is the head page; until then this reader keeps it.
        std::unique_lock lock(u.mutex);
        u.parked = true;
        u.changed.wait(lock, [&] { return number == pages_.head_seen() || stop_.load(); });
        u.parked = false;
      }
      if (try_split(page, number)) {
        std::lock_guard lock(u.mutex);
        u.split = true;
        if (u.writer_waits) u.changed.notify_one();
        return;
      }
      r = read_page(page, *maska_, line_end_, buffer, out);
      budget_.close(&page);
    }
    out.finish(r);
  }

  // Piece k of the split page: the bytes before it settle the scanner's state at its start, or,
  // when they hold no ">", the state that piece k - 1 ended in.
  // `by_writer`: the writer reads it, as the next piece it writes, straight into the output.
  void read_piece(std::uint64_t k, char* buffer, bool by_writer = false) {
    Slot& u = split_.slot(k);
    {
      std::lock_guard lock(u.mutex);
      u.clear();
      u.piece = k;
    }
    ChunkOut out(*this, u, true);
    DirectOut direct{*vystup_};
    const std::uint64_t from = k * kPieceSize;
    const std::uint64_t to = k + 1 == split_.pieces ? split_.page.size : from + kPieceSize;
    const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(from, kLookBack));
    PageResult r{PageEnd::kRead, 0};
    bool ends = k + 1 == split_.pieces;
    ScannerState scanner;
    bool settled = false;
    if (back != 0) {
      // The bytes before were read by the piece before this one, so a failure here is none of
      // this piece's: the state then comes from that piece.
      std::size_t got = 0;
      if (read_at(from - back, buffer, back, &got, nullptr) && got == back) {
        settled = state_before(std::string_view(buffer, back), from == back, &scanner);
      }
    } else {
      settled = true;
    }
    check_invariant([&] { return to - from <= kReadBufferSize - kLookBack; },
                    "a piece fits its reader's buffer after the look-back");
    std::size_t got = 0;
    char* bytes = buffer + kLookBack;
    int reason = 0;
    // The bytes read before a failed read count, as they do for a page read whole.
    if (!read_at(from, bytes, static_cast<std::size_t>(to - from), &got, &reason)) {
      r = {PageEnd::kNoRead, reason};
      ends = true;
    }
    if (got < to - from) ends = true;  // the page is shorter than it was at its open
    if (!settled) settled = state_of_piece_before(k, &scanner);
    if (settled) {
      std::string_view piece(bytes, got);
      if (cut_at_ctrl_z(split_.page.ctrl_z_marks_eof, &piece)) {
        // The page ends before the failure.
        ends = true;
        r = {PageEnd::kRead, 0};
      }
      if (by_writer) {
        put_values(scanner, *maska_, line_end_, piece, direct);
      } else {
        put_values(scanner, *maska_, line_end_, piece, out);
      }
    }
    {
      std::lock_guard lock(u.mutex);
      u.ends_page = ends;
      u.end_state = scanner;
      if (by_writer) {
        u.done = true;
        u.result = r;
        if (u.successor_waits) u.changed.notify_all();
      }
    }
    if (!by_writer) out.finish(r);
    std::lock_guard lock(split_.mutex);
    --split_.busy;
    if (split_.busy == 0) split_.idle.notify_all();
  }

  // Reads `n` bytes at `offset` into `to`, continuing short reads; *got tells how many were read
  // before the end of the file. False, with the reason, when a read failed.
  bool read_at(std::uint64_t offset, char* to, std::size_t n, std::size_t* got, int* reason) {
    *got = 0;
    while (*got < n) {
      int why = 0;
      const std::ptrdiff_t r =
          os_read_at(split_.page.handle, to + *got, n - *got, offset + *got, &why);
      if (r < 0) {
        if (reason != nullptr) *reason = why;
        return false;
      }
      if (r == 0) break;
      *got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // The state piece k - 1 ended in, once it is known; false when the page ends before piece k or
  // the run stops, and this piece's output then counts for nothing.
  bool state_of_piece_before(std::uint64_t k, ScannerState* s) {
    Slot& prev = split_.slot(k - 1);
    std::unique_lock lock(prev.mutex);
    while (!(prev.piece == k - 1 && prev.done)) {
      if (stop_.load() || split_over()) return false;
      prev.successor_waits = true;
      prev.changed.wait(lock);
      prev.successor_waits = false;
    }
    if (prev.ends_page) return false;
    *s = prev.end_state;
    return true;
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
