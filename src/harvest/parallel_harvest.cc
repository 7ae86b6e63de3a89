// The page loop and its workers.
//
// Pages are numbered in listing order. What holds at every moment:
//
// 1. The writer (the calling thread) alone touches the search, the output and the settled()
//    callback. It publishes pages in order: `fed_` pages so far, page p held by unit p % window_
//    while head_ <= p < fed_, so fed_ - head_ <= window_.
// 2. Pages are taken in order, each by one thread, by moving taken_ on with a compare-and-swap:
//    a worker takes the next page; the writer takes the head page itself when no worker has
//    (taken_ == head_) and reads it straight into the output, or, while a worker reads the head
//    page, takes the next page if it fits one chunk (a larger one it hands to a worker through
//    handoff_). So taken_ <= fed_, and with no workers the writer reads every page itself, straight
//    into the output: the loop on one thread.
// 3. The writer writes only the head page: its output chunks in order as they are sealed, and,
//    once its unit is done, settles it and moves head_ on. No byte of a later page reaches the
//    output before.
// 4. A unit's chunks, its `done` and its result are guarded by its mutex. Chunk buffers belong to
//    their unit for the whole run: the harvester fills them, the writer writes them and gives them
//    back, so no memory changes hands or is taken while pages are read. A unit has one buffer from
//    the start and takes up to kChunksPerUnit (kMostChunksPerUnit while a reader waits for a
//    descriptor); a harvester whose unit has none free waits for the writer, which drains the head
//    unit, so every wait ends. A page the writer reads aside fits its one buffer: the writer never
//    waits for itself.
// 5. One page at a time may be split into pieces of kPieceSize bytes, read with os_read_at by the
//    workers, and only once it is the head page (its reader keeps it until then). Pieces are taken
//    in order under mutex_, piece k held by piece unit k % split_.window, and only while
//    k + 1 < drained + split_.window, so that the unit of piece k - 1 still holds its end state
//    when piece k asks for it. The writer drains the pieces in order as if they were one page, and
//    alone closes the split page, once no piece of it is being read (split_.busy == 0).
// 6. Nobody waits for a later page or piece than its own, except the writer for the head: every
//    wait ends. A reader that waits for a descriptor waits for other pages to close, and the pages
//    open meanwhile may take more chunks, so that they close without the writer; a worker that
//    waits reads pieces of the split page meanwhile, so that the split, which holds a descriptor
//    until its pieces are read, goes on though every worker waits; a wait that lasts
//    kDescriptorPatience without either regardless gives up, and the open is reported as it
//    failed.
//
// Taking a page and counting open pages are atomics, met once or more per page; the locks are
// met where a thread may have to wait. Measured on 100,000 pages of 2 KB: the writer sleeping on
// the head page once per page made two cores slower than one (1.32 s against 0.92 s); reading
// pages aside brought two cores to 0.61 s; counting open pages under a lock took 0.33 s on 15
// cores where the atomics take 0.29 s (0.35 s against 0.33 s on 8).
#include "harvest/parallel_harvest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace linkharvest {
namespace {

// Output travels from a harvester to the writer in chunks of this size, at most kChunksPerUnit of
// them per page or piece in flight.
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr int kChunksPerUnit = 4;
// While a page reader waits for a descriptor, the pages open beside it may take up to this many,
// so that none holds its descriptor waiting for the writer.
constexpr int kMostChunksPerUnit = 256;
// Pages in flight per worker: enough to keep every worker busy behind a slow page.
constexpr std::size_t kPagesPerWorker = 4;
constexpr int kMaxWorkers = 32;
// A page of at least kSplitFrom bytes is read in pieces by the workers, when two or more run.
constexpr std::uint64_t kPieceSize = kReadBlock;
constexpr std::uint64_t kSplitFrom = 4 * kPieceSize;
constexpr std::size_t kPiecesPerWorker = 2;
// The piece number of a piece unit that holds none.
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

// A page or a piece of one in flight, and its output.
struct Unit {
  std::mutex mutex;
  std::condition_variable changed;  // output sealed, the unit done or split, or a chunk given back
  bool writer_waits = false;
  bool harvester_waits = false;
  bool successor_waits = false;  // a piece: the next piece waits for its end state
  std::unique_ptr<char[]> owned[kMostChunksPerUnit];
  int owned_count = 0;
  char* spare[kMostChunksPerUnit] = {};
  int spare_count = 0;
  Sealed sealed[kMostChunksPerUnit] = {};  // in order, not yet taken by the writer
  int sealed_count = 0;
  bool done = false;
  PageResult result{PageEnd::kRead, 0};

  // A page: its name and whole name (SearchRec's), set by the writer before the page is
  // published; whether it is split.
  ShortString name;
  const char* whole_name = nullptr;
  bool split = false;
  bool parked = false;  // its reader holds a large page until the writer reaches it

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

  // Makes it ready for a new page or piece; under its mutex.
  void clear() {
    for (int i = 0; i < sealed_count; ++i) spare[spare_count++] = sealed[i].bytes;
    sealed_count = 0;
    done = false;
    split = false;
    result = {PageEnd::kRead, 0};
    ends_page = false;
    end_state = ScannerState{};
  }
};

// A page read in pieces; one at a time.
struct Split {
  OpenPage page;
  std::uint64_t pieces = 0;
  // Under the pipeline's mutex_:
  bool open = false;              // a page is being split
  bool over = false;              // its end is known or the run stops: no piece is taken any more
  std::uint64_t taken = 0;        // pieces taken
  std::uint64_t drained = 0;      // pieces the writer has written
  int busy = 0;                   // pieces being read now
  std::unique_ptr<Unit[]> units;  // piece k in units[k % window]
  std::size_t window = 0;
};

// The memory of one page reader: kReadBufferSize bytes, aligned to a memory page. The system
// copies a page's bytes several times faster into a buffer whose offset within a memory page
// matches that of the file's cache (measured: reads into a buffer 16 bytes off ran at a third of
// the speed).
constexpr std::align_val_t kReaderAlignment{4096};

struct FreeAligned {
  void operator()(char* p) const { operator delete[](p, kReaderAlignment); }
};

struct Reader {
  std::unique_ptr<char[], FreeAligned> buffer;
};

bool too_many_files(const PageResult& r) {
  return r.end == PageEnd::kNoOpen && (r.reason == EMFILE || r.reason == ENFILE);
}

}  // namespace

class Pipeline {
 public:
  // Takes the memory for the writer; nullptr when it cannot be had.
  static std::unique_ptr<Pipeline> reserve() {
    std::unique_ptr<Pipeline> p(new (std::nothrow) Pipeline);
    if (p == nullptr || !p->take_reader(&p->writer_reader_)) return nullptr;
    std::vector<Reader> none;
    if (!p->reserve_units(&none)) return nullptr;
    return p;
  }

  // Takes the memory for up to `workers` workers: each one's reader, its pages in flight and its
  // pieces of a split page. What memory refuses is left to fewer workers, and kSpareMemory stays
  // free for the rest of the run.
  void add_workers(int workers) {
    const auto wanted = static_cast<std::size_t>(std::clamp(workers, 0, kMaxWorkers));
    if (wanted == 0) return;
    std::unique_ptr<char[]> spare(new (std::nothrow) char[kSpareMemory]);
    if (spare == nullptr) return;
    std::vector<Reader> readers;
    try {
      readers.reserve(wanted);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      Reader r;
      if (!take_reader(&r)) break;
      readers.push_back(std::move(r));
    }
    std::unique_ptr<Unit[]> writer_only = std::move(units_);
    const std::size_t writer_window = window_;
    if (readers.empty() || !reserve_units(&readers)) {
      units_ = std::move(writer_only);
      window_ = writer_window;
      return;
    }
    readers_ = std::move(readers);
  }

  ~Pipeline() { finish(); }

  void harvest(SearchRec& hledat, const ShortString& maska, Text& vystup, const TextSettings& pages,
               const PageSettled& settled) {
    hledat_ = &hledat;
    maska_ = &maska;
    pages_ = &pages;
    vystup_ = &vystup;
    line_end_ = vystup.line_end.view();
    start_workers();
    write_all(settled);
    finish();
  }

 private:
  Pipeline() = default;

  // How a harvester's values reach the output.
  // The writer's own page: straight into the output file.
  struct DirectOut {
    Text& vystup;
    void put(std::string_view bytes) { write_bytes(vystup, bytes); }
    void put_line(std::string_view value) { write_bytes_line(vystup, value); }
    bool stopped() const { return vystup.os_error != 0; }
  };

  // A worker's page or piece: into its unit's chunks.
  class ChunkOut {
   public:
    ChunkOut(Pipeline& p, Unit& u) : p_(p), u_(u) {}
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
    bool stopped() const { return p_.stop_.load(std::memory_order_relaxed) || cancelled(); }
    // Hands over the rest and the result.
    void finish(const PageResult& r) { seal(true, r); }

   private:
    bool cancelled() const { return piece_split_ != nullptr && p_.piece_cancelled(); }

    void seal(bool done, const PageResult& r) {
      std::lock_guard lock(u_.mutex);
      if (size_ != 0) u_.sealed[u_.sealed_count++] = Sealed{chunk_, size_};
      if (size_ == 0 && chunk_ != nullptr) u_.spare[u_.spare_count++] = chunk_;
      chunk_ = nullptr;
      size_ = 0;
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
          return true;
        }
        const int most = p_.fd_waiters_.load() != 0 ? kMostChunksPerUnit : kChunksPerUnit;
        if (u_.owned_count < most) {
          u_.owned[u_.owned_count].reset(new_chunk());
          if (u_.owned[u_.owned_count] != nullptr) {
            chunk_ = u_.owned[u_.owned_count++].get();
            return true;
          }
        }
        // Every chunk waits for the writer: it gives one back once it reaches this unit.
        u_.harvester_waits = true;
        u_.changed.wait(lock);
        u_.harvester_waits = false;
      }
    }

   public:
    Split* piece_split_ = nullptr;  // set for a piece of the split page

   private:
    Pipeline& p_;
    Unit& u_;
    char* chunk_ = nullptr;
    std::size_t size_ = 0;
  };

  bool take_reader(Reader* r) {
    r->buffer.reset(new (kReaderAlignment, std::nothrow) char[kReadBufferSize]);
    return r->buffer != nullptr;
  }

  // Takes the units for the writer and `readers`, dropping readers while memory refuses them;
  // false when not even one unit can be had.
  bool reserve_units(std::vector<Reader>* readers) {
    // The writer's own page needs a unit as well.
    window_ = std::max<std::size_t>(1, readers->size() * kPagesPerWorker);
    for (;;) {
      units_.reset(new (std::nothrow) Unit[window_]);
      std::size_t ready = 0;
      while (units_ != nullptr && ready < window_ && units_[ready].reserve()) ++ready;
      if (units_ != nullptr && ready == window_) break;
      // Fewer workers, fewer pages in flight.
      units_.reset();
      if (readers->empty()) return false;
      split_.units.reset();
      readers->pop_back();
      window_ = std::max<std::size_t>(1, readers->size() * kPagesPerWorker);
    }
    if (readers->size() >= 2) {
      split_.window = (readers->size() + 1) * kPiecesPerWorker;
      split_.units.reset(new (std::nothrow) Unit[split_.window]);
      std::size_t ready = 0;
      while (split_.units != nullptr && ready < split_.window && split_.units[ready].reserve()) {
        ++ready;
      }
      // Without the memory for pieces every page is read whole.
      if (ready != split_.window) split_.units.reset();
    }
    return true;
  }

  void start_workers() {
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      try {
        threads_.emplace_back([this, i] { work(readers_[i].buffer.get()); });
      } catch (const std::exception&) {
        break;  // as many as the system gives
      }
    }
  }

  // Stops the workers and waits for them; closes a split page that the writer never reached.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
      split_.over = true;
      work_.notify_all();
    }
    // A pipeline whose reserve() failed has no units to wake.
    for (std::size_t i = 0; units_ != nullptr && i < window_; ++i) wake(units_[i]);
    for (std::size_t i = 0; split_.units != nullptr && i < split_.window; ++i) {
      wake(split_.units[i]);
    }
    {
      std::lock_guard lock(fd_mutex_);
      fd_closed_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (split_.open) {
      close_page(&split_.page);
      split_.open = false;
    }
  }

  // Wakes the page readers that wait for a chunk, to look again.
  void wake_harvesters() {
    for (std::size_t i = 0; i < window_; ++i) wake(units_[i]);
    for (std::size_t i = 0; split_.units != nullptr && i < split_.window; ++i) {
      wake(split_.units[i]);
    }
  }

  static void wake(Unit& u) {
    std::lock_guard lock(u.mutex);
    u.changed.notify_all();
  }

  // ---- the writer ----

  void write_all(const PageSettled& settled) {
    for (;;) {
      feed();
      const std::size_t head = head_.load(std::memory_order_relaxed);  // this thread alone sets it
      if (head == fed_.load(std::memory_order_relaxed)) return;        // the listing is done
      Unit& u = units_[head % window_];
      PageResult result{PageEnd::kRead, 0};
      std::size_t expected = head;
      std::size_t handed = head;
      if (taken_.compare_exchange_strong(expected, head + 1) ||
          handoff_.compare_exchange_strong(handed, kNoPage)) {
        // No worker has it (a page handed to the workers may still wait for one, while they hold
        // later pages): this thread reads it, straight into the output.
        result = harvest_here(u, head);
      } else if (!drain(u, &result)) {
        return;
      }
      if (vystup_->os_error != 0) return;
      settled(u.name, result);
      head_.store(head + 1, std::memory_order_release);
    }
  }

  // The head page, read on this thread.
  PageResult harvest_here(Unit& u, std::size_t number) {
    OpenPage page;
    const PageResult opened = open_counted(u, &page);
    if (opened.end != PageEnd::kRead) return opened;
    if (try_split(page, number)) return drain_split();
    DirectOut out{*vystup_};
    const PageResult r = read_page(page, *maska_, line_end_, writer_reader_.buffer.get(), out);
    close_counted(&page);
    return r;
  }

  // Publishes pages from the search. Pages go in batches, once half the window is free, so that
  // waking the workers costs one call for many pages rather than one for each.
  void feed() {
    if (listing_done_) return;
    const std::size_t fed = fed_.load(std::memory_order_relaxed);  // this thread alone sets it
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t free = window_ - (fed - head);
    if (fed != head && 2 * free < window_) return;
    std::size_t added = 0;
    for (; added < free; ++added) {
      // Only this thread touches the search; the unit is free, so no worker looks at it.
      while (dos_error == 0 && is_directory(*hledat_)) find_next(*hledat_);
      if (dos_error != 0) {
        listing_done_ = true;
        break;
      }
      Unit& u = units_[(fed + added) % window_];
      {
        std::lock_guard lock(u.mutex);
        u.clear();
      }
      u.name = hledat_->name;
      u.whole_name = hledat_->whole_name;
      find_next(*hledat_);
    }
    if (added == 0) return;
    fed_.store(fed + added, std::memory_order_release);
    if (!threads_.empty()) {
      std::lock_guard lock(mutex_);
      work_.notify_all();
    }
  }

  // Writes the output of the unit `u` as it comes, and gives its result; false when a write
  // failed. A split page is written piece by piece.
  bool drain(Unit& u, PageResult* result) {
    for (;;) {
      Sealed batch[kMostChunksPerUnit];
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
        done = u.done;
        split = u.split;
        *result = u.result;
      }
      for (int i = 0; i < n; ++i)
        write_bytes(*vystup_, std::string_view(batch[i].bytes, batch[i].size));
      {
        std::lock_guard lock(u.mutex);
        for (int i = 0; i < n; ++i) u.spare[u.spare_count++] = batch[i].bytes;
        // All: the next piece's reader may wait on the same condition for this one's end.
        if (u.harvester_waits) u.changed.notify_all();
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
      Unit& u = split_.units[k % split_.window];
      // A piece that no worker has taken is read here: the workers may all be busy with later
      // pages (or hold large ones until their turn), and the split must go on regardless.
      bool mine = false;
      {
        std::lock_guard lock(mutex_);
        if (split_.taken == k && piece_ready()) {
          ++split_.taken;
          ++split_.busy;
          mine = true;
        }
      }
      if (mine) read_piece(k, writer_reader_.buffer.get(), true);
      PageResult r;
      // A piece is a page of its own to drain, once its unit holds it.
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
      std::lock_guard lock(mutex_);
      ++split_.drained;
      if (ends || k + 1 == split_.pieces) break;
      work_.notify_one();  // one more piece may be taken: one worker is enough
    }
    // No piece is taken any more; the page is closed once none is being read.
    {
      std::lock_guard lock(mutex_);
      split_.over = true;
    }
    for (std::size_t i = 0; i < split_.window; ++i) wake(split_.units[i]);
    std::unique_lock lock(mutex_);
    pieces_idle_.wait(lock, [&] { return split_.busy == 0; });
    // No piece is read any more, and none is taken: the piece units are made ready for the next
    // split, whose pieces are numbered from 0 again. Their mutexes come before mutex_.
    lock.unlock();
    for (std::size_t i = 0; i < split_.window; ++i) {
      Unit& u = split_.units[i];
      std::lock_guard unit_lock(u.mutex);
      u.clear();
      u.piece = kNoPiece;
    }
    lock.lock();
    close_counted(&split_.page);
    split_.open = false;
    splitting_.store(false, std::memory_order_release);
    return result;
  }

  // A small page after the head, taken and read by the writer while a worker reads the head page,
  // so that its time is not spent waiting. Its output goes to its unit's chunks like a worker's;
  // a page that fits one chunk cannot make the writer wait for itself. A page that may not fit, or
  // that finds no descriptor free, goes to a worker instead. True when a page was taken.
  bool read_aside() {
    if (threads_.empty() || handoff_.load() != kNoPage) return false;
    std::size_t t = taken_.load(std::memory_order_relaxed);
    if (t >= fed_.load(std::memory_order_acquire)) return false;
    if (!taken_.compare_exchange_strong(t, t + 1, std::memory_order_acquire)) return false;
    Unit& u = units_[t % window_];
    OpenPage page;
    PageResult r = open_counted(u, &page, nullptr, false);
    const bool opened = r.end == PageEnd::kRead;
    if (too_many_files(r) || (opened && (page.size == 0 || page.size > kChunkSize))) {
      if (opened) close_counted(&page);
      std::lock_guard lock(mutex_);
      handoff_.store(t);
      work_.notify_one();
      return true;
    }
    ChunkOut out(*this, u);
    if (opened) {
      r = read_page(page, *maska_, line_end_, writer_reader_.buffer.get(), out);
      close_counted(&page);
    }
    out.finish(r);
    return true;
  }

  // ---- the workers ----

  // Whether `page` is large enough to be split, and workers can share it.
  bool splits(const OpenPage& page) const {
    return page.size >= kSplitFrom && split_.units != nullptr && threads_.size() >= 2;
  }

  // Sets up the split of `page`, page number `number`, when it splits, no other page is split, and
  // it is the head page: no earlier page is then open, so none waits for a descriptor that the
  // split holds until the writer reaches it. The page then belongs to the split.

  bool try_split(const OpenPage& page, std::size_t number) {
    if (!splits(page)) return false;
    if (number != head_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex_);
    if (split_.open || stop_.load()) return false;
    split_.page = page;
    split_.pieces = (page.size + kPieceSize - 1) / kPieceSize;
    split_.open = true;
    split_.over = false;
    split_.taken = 0;
    split_.drained = 0;
    split_.busy = 0;
    splitting_.store(true, std::memory_order_release);
    work_.notify_all();
    return true;
  }

  bool piece_cancelled() {
    std::lock_guard lock(mutex_);
    return split_.over;
  }

  // A piece that may be taken now; under mutex_.
  bool piece_ready() const {
    return split_.open && !split_.over && split_.taken < split_.pieces &&
           split_.taken + 1 < split_.drained + split_.window;
  }

  struct Job {
    bool piece;
    std::size_t number;
  };

  // The next page or piece for a worker, or false when the run stops.
  bool take(Job* job) {
    for (;;) {
      std::size_t handed = handoff_.load();
      if (handed != kNoPage && handoff_.compare_exchange_strong(handed, kNoPage)) {
        *job = Job{false, handed};
        return true;
      }
      if (split_open_hint()) {
        std::lock_guard lock(mutex_);
        if (piece_ready()) {
          *job = Job{true, static_cast<std::size_t>(split_.taken++)};
          ++split_.busy;
          return true;
        }
      }
      std::size_t t = taken_.load(std::memory_order_relaxed);
      while (t < fed_.load(std::memory_order_acquire)) {
        if (taken_.compare_exchange_weak(t, t + 1, std::memory_order_acquire)) {
          *job = Job{false, t};
          return true;
        }
      }
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] {
        return stop_.load() || piece_ready() || handoff_.load() != kNoPage ||
               taken_.load(std::memory_order_relaxed) < fed_.load(std::memory_order_acquire);
      });
      if (stop_.load()) return false;
    }
  }

  bool split_open_hint() const { return splitting_.load(std::memory_order_acquire); }

  void work(char* buffer) {
    Job job;
    while (take(&job)) {
      if (job.piece) {
        read_piece(job.number, buffer);
      } else {
        read_unit(units_[job.number % window_], job.number, buffer);
      }
    }
  }

  // A page taken by a worker.
  void read_unit(Unit& u, std::size_t number, char* buffer) {
    ChunkOut out(*this, u);
    OpenPage page;
    PageResult r = open_counted(u, &page, buffer);
    if (r.end == PageEnd::kRead) {
      if (splits(page) && number != head_.load(std::memory_order_acquire)) {
        // A large page is split once it is the head page; until then this reader keeps it,
        // unless a reader beside it waits for a descriptor.
        std::unique_lock lock(u.mutex);
        u.parked = true;
        u.changed.wait(lock, [&] {
          return number == head_.load(std::memory_order_acquire) || fd_waiters_.load() != 0 ||
                 stop_.load();
        });
        u.parked = false;
      }
      if (try_split(page, number)) {
        std::lock_guard lock(u.mutex);
        u.split = true;
        if (u.writer_waits) u.changed.notify_one();
        return;
      }
      r = read_page(page, *maska_, line_end_, buffer, out);
      close_counted(&page);
    }
    out.finish(r);
  }

  // Piece k of the split page: the bytes before it settle the scanner's state at its start, or,
  // when they hold no ">", the state that piece k - 1 ended in.
  // `by_writer`: the writer reads it, as the next piece it writes, straight into the output.
  void read_piece(std::uint64_t k, char* buffer, bool by_writer = false) {
    Unit& u = split_.units[k % split_.window];
    {
      std::lock_guard lock(u.mutex);
      u.clear();
      u.piece = k;
    }
    // The writer reads only the piece it is to write next, so it writes it straight to the output.
    ChunkOut out(*this, u);
    out.piece_split_ = &split_;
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
    std::lock_guard lock(mutex_);
    --split_.busy;
    if (split_.busy == 0) pieces_idle_.notify_all();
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
    Unit& prev = split_.units[(k - 1) % split_.window];
    std::unique_lock lock(prev.mutex);
    while (!(prev.piece == k - 1 && prev.done)) {
      if (stop_.load() || piece_cancelled()) return false;
      prev.successor_waits = true;
      prev.changed.wait(lock);
      prev.successor_waits = false;
    }
    if (prev.ends_page) return false;
    *s = prev.end_state;
    return true;
  }

  // ---- descriptors ----

  // Opens a page. An open that fails for want of descriptors while other pages are open (or being
  // opened) waits for one of them to close and tries again: the readers beside this one never make
  // a page fail that one reader would read. Only the failure that this reader meets with no other
  // page open is reported, as one reader would meet it. The counts are atomics, so that an open
  // costs no lock unless descriptors run out.
  //
  // A worker that waits (it passes its `buffer`) reads pieces of the split page meanwhile: the
  // split holds a descriptor until its pieces are read, and the workers waiting for one may be
  // all the workers there are.
  PageResult open_counted(const Unit& u, OpenPage* page, char* buffer = nullptr,
                          bool may_wait = true) {
    for (;;) {
      const std::uint64_t closes = closes_.load(std::memory_order_acquire);
      open_pages_.fetch_add(1, std::memory_order_acq_rel);
      const PageResult r = open_page(u.name, u.whole_name, *pages_, page);
      if (r.end == PageEnd::kRead) return r;
      open_pages_.fetch_sub(1, std::memory_order_acq_rel);
      if (!too_many_files(r) || !may_wait) return r;
      std::unique_lock lock(fd_mutex_);
      // A failed open frees nothing, but whoever waits for this one to finish may look again.
      fd_closed_.notify_all();
      const auto retry = [&] {
        return closes_.load() != closes || open_pages_.load() == 0 || stop_.load();
      };
      if (!retry()) {
        // A page reader that holds its page while it waits for the writer to reach it closes it
        // only later; a long wait gives the failure up rather than the run.
        fd_waiters_.fetch_add(1);
        lock.unlock();
        wake_harvesters();
        lock.lock();
        bool woken = false;
        auto patience_ends = std::chrono::steady_clock::now() + kDescriptorPatience;
        for (;;) {
          if (buffer == nullptr) {
            woken = fd_closed_.wait_until(lock, patience_ends, retry);
            break;
          }
          woken = fd_closed_.wait_for(lock, kPieceLook, retry);
          if (woken) break;
          lock.unlock();
          const bool read = read_a_piece(buffer);
          lock.lock();
          if (read) {
            patience_ends = std::chrono::steady_clock::now() + kDescriptorPatience;
          } else if (std::chrono::steady_clock::now() >= patience_ends) {
            break;
          }
        }
        fd_waiters_.fetch_sub(1);
        if (!woken) return r;
      }
      if (closes_.load(std::memory_order_acquire) != closes) continue;  // one closed: again
      return r;  // no other page open: one reader alone would meet it too
    }
  }

  static constexpr std::chrono::seconds kDescriptorPatience{2};
  // How often a worker that waits for a descriptor looks for a piece to read.
  static constexpr std::chrono::milliseconds kPieceLook{1};

  // Reads the next piece of the split page, if one may be taken now, as a worker that takes it
  // would. True when it read one.
  bool read_a_piece(char* buffer) {
    std::uint64_t k;
    {
      std::lock_guard lock(mutex_);
      if (!piece_ready()) return false;
      k = split_.taken++;
      ++split_.busy;
    }
    read_piece(k, buffer);
    return true;
  }

  void close_counted(OpenPage* page) {
    close_page(page);
    // Both in one total order with the waiter's count and look, so that no wake is lost.
    closes_.fetch_add(1);
    open_pages_.fetch_sub(1);
    if (fd_waiters_.load() != 0) {
      std::lock_guard lock(fd_mutex_);
      fd_closed_.notify_all();
    }
  }

  // The writer's state.
  SearchRec* hledat_ = nullptr;
  const ShortString* maska_ = nullptr;
  const TextSettings* pages_ = nullptr;  // how pages are opened; set before the workers start
  Text* vystup_ = nullptr;
  std::string_view line_end_;
  Reader writer_reader_;
  bool listing_done_ = false;
  std::atomic<std::size_t> head_{0};  // the page the writer writes; set by the writer alone

  // Taken up front.
  std::vector<Reader> readers_;  // one per worker
  std::size_t window_ = 1;       // pages in flight at most
  std::unique_ptr<Unit[]> units_;
  std::vector<std::thread> threads_;

  std::atomic<std::size_t> fed_{0};    // pages published
  std::atomic<std::size_t> taken_{0};  // pages taken
  std::atomic<bool> stop_{false};      // the run stops: workers drop what they do
  std::atomic<bool> splitting_{false};
  // A page the writer took and gives to a worker, or kNoPage.
  static constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> handoff_{kNoPage};  // split_.open, for a look without the mutex
  std::mutex mutex_;                           // the split, and workers that wait for work
  std::condition_variable work_;
  std::condition_variable pieces_idle_;
  Split split_;

  std::mutex fd_mutex_;  // for readers that wait for a descriptor
  std::condition_variable fd_closed_;
  std::atomic<int> open_pages_{0};  // pages open or being opened
  std::atomic<std::uint64_t> closes_{0};
  std::atomic<int> fd_waiters_{0};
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
