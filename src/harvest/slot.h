// The output of one page, or one piece of a split page, in flight between its reader and the
// writer (the thread that writes the output), and ChunkOut, through which the reader stores it.
//
// A slot owns at most kChunksPerSlot chunks of kChunkSize bytes for the whole run. Each chunk is
// at every moment in one of four states: spare, being filled by the slot's one reader (at most
// one), sealed (full or final, waiting for the writer, in order), or being written (taken by the
// writer, not yet given back). check_chunks() holds the four to the chunks owned. A reader whose
// slot has no chunk spare, and may own no more, waits for the writer to give chunks back, which
// it does for the head page as it writes them.
//
// The waits on a slot, each on a condition variable of its own, each under the slot's mutex:
//
//   waiter (call)               waits for                           woken by
//   -------------------------   ---------------------------------   ---------------------------
//   the reader (take_chunk)     a spare chunk, or its stop test     give_back(), wake_all()
//   the writer (wait_take,      a sealed chunk, the page's or the   seal(), mark_split(),
//     wait_piece)               piece's end, the page's split       wake_all()
//   a reader keeping a large    the writer at its page, the run's   try_take(), wake_all()
//     page (park)               stop, or the loop as one reader
//   the next piece              this piece's end and its scanner    seal() at the end,
//     (end_state)               state, or its stop test             end_here(), wake_all()
//
// Each waiter is one thread (the slot's reader, the writer, the next piece's reader), so every
// wake but wake_all() wakes one. wake_all() is the run's stop, or the loop's turn to one reader:
// whatever the stop test looks at is set before it is called.
//
// A page goes back to the writer, to be opened and read there as the one reader reads it, when
// its open was refused for want of a descriptor (refused()), or when the loop goes on as the one
// reader and the writer has not begun to write it (gives_back()): its output then counts for
// nothing, and the writer takes only its end (SlotOutput::again). Once the writer has begun to
// write a page (try_take(), wait_take()), its reader no longer gives it back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/copy_bytes.h"
#include "base/mutex.h"
#include "base/short_string.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "scan/block_scanner.h"
#include "scan/scanner.h"

namespace linkharvest {

// The piece number of a slot that holds no piece.
constexpr std::uint64_t kNoPiece = ~std::uint64_t{0};

// A run of output bytes in a chunk.
struct Sealed {
  char* bytes = nullptr;
  std::size_t size = 0;
};

// What the writer takes from a slot at once: the chunks sealed so far, in order, and whether the
// page or piece is done (with its result) or was split.
struct SlotOutput {
  Sealed chunks[kChunksPerSlot];
  int count = 0;
  bool done = false;
  bool split = false;
  bool again = false;  // the page went back to the writer: nothing to write, it reads it itself
  PageResult result{PageEnd::kRead, 0};
};

// What tells a slot's reader to stop: the run's stop, and for a piece also the end of its split.
// Both are flags set before the slot's wake_all(), so a waiter that asks under the slot's mutex
// misses neither. A worker's page also stops where it goes back to the writer, once the loop goes
// on as the one reader (`one_reader`, set before the slots' wake_all()).
class StopTest {
 public:
  explicit StopTest(const std::atomic<bool>& run) : run_(&run) {}
  StopTest(const std::atomic<bool>& run, const std::atomic<bool>& split_over)
      : run_(&run), split_over_(&split_over) {}
  static StopTest page(const std::atomic<bool>& run, const std::atomic<bool>& one_reader) {
    StopTest t(run);
    t.one_reader_ = &one_reader;
    return t;
  }
  bool operator()() const {
    return run_->load(std::memory_order_relaxed) ||
           (split_over_ != nullptr && split_over_->load(std::memory_order_acquire));
  }
  // Whether the loop goes on as the one reader, where that stops this reader's page.
  bool one_reader() const { return one_reader_ != nullptr && one_reader_->load(); }

 private:
  const std::atomic<bool>* run_;
  const std::atomic<bool>* split_over_ = nullptr;
  const std::atomic<bool>* one_reader_ = nullptr;
};

class Slot {
 public:
  // Takes its first chunk; false when memory refuses it. Before the run.
  bool reserve() LH_EXCLUDES(mutex_);

  // ---- the writer ----

  // Makes it ready for the page `name` (SearchRec's name and whole name), while it is free: no
  // reader looks at it until the writer publishes the page, and the name is only read after.
  void prepare(const ShortString& name, const char* whole_name) LH_EXCLUDES(mutex_);
  const ShortString& name() const { return name_; }
  const char* whole_name() const { return whole_name_; }

  // Takes what the reader sealed, in order, once there is any or the page is done or split: true
  // with *out set; false, taking nothing, when there is nothing yet. The writer has reached this
  // page then: its reader, if it keeps a large page until then, looks again (park()).
  bool try_take(SlotOutput* out) LH_EXCLUDES(mutex_);
  // The same, waiting until there is something to take.
  void wait_take(SlotOutput* out) LH_EXCLUDES(mutex_);
  // Gives the chunks of `out` back as spare, once they are written; wakes the reader.
  void give_back(const SlotOutput& out) LH_EXCLUDES(mutex_);
  // Waits until the slot holds piece `k` and it has output or is done, or until `stopped`.
  void wait_piece(std::uint64_t k, const StopTest& stopped) LH_EXCLUDES(mutex_);
  // Whether the page ends in this piece (set by end_piece()).
  bool ends_page() LH_EXCLUDES(mutex_);
  // Makes a piece slot ready for the next split, once no piece is read.
  void clear_piece() LH_EXCLUDES(mutex_);
  // The page, opened aside by the writer, is handed on open to whoever takes it next: set before
  // the page is handed (the handing publishes it), taken by the one thread that takes the page.
  void hand(const OpenPage& page) { handed_ = page; }
  // The page handed on open, if any (kUnusedHandle: none), which the caller now holds.
  OpenPage take_handed() {
    const OpenPage page = handed_;
    handed_ = OpenPage{};
    return page;
  }
  // The page handed on open was taken back and closed, unread: it goes back to the writer.
  void taken_back() LH_EXCLUDES(mutex_);

  // ---- the reader ----

  // A spare chunk for the reader to fill, or a new one while the slot may own more: true with
  // *chunk set; false when `stopped` answers true first. Waits for the writer while every chunk
  // is sealed or being written.
  bool take_chunk(char** chunk, const StopTest& stopped) LH_EXCLUDES(mutex_);
  // Seals the `size` bytes of `chunk` (none: it is spare again; nullptr: the reader held none)
  // and, when `done`, ends the page or piece with `result`.
  void seal(char* chunk, std::size_t size, bool done, const PageResult& result) LH_EXCLUDES(mutex_);
  // The page belongs to the split now: the writer drains its pieces instead.
  void mark_split() LH_EXCLUDES(mutex_);
  // Its open was refused for want of a descriptor: the page goes back to the writer.
  void refused() LH_EXCLUDES(mutex_);
  // Whether the page goes back to the writer: it does once the loop goes on as the one reader
  // (stopped.one_reader()) while the writer has not begun to write it.
  bool gives_back(const StopTest& stopped) LH_EXCLUDES(mutex_);
  // Keeps the reader of a large page until reached() holds (the writer has reached its page, or
  // the run stops).
  template <typename Reached>
  void park(const Reached& reached) LH_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    lock.wait(reached_, reached);
  }

  // A piece: starts piece `k` in this slot, sets whether the page ends in it and the scanner's
  // state at its end, and, when the writer reads it itself, ends it with `result`.
  void start_piece(std::uint64_t k) LH_EXCLUDES(mutex_);
  void end_piece(bool ends_page, const ScannerState& end_state) LH_EXCLUDES(mutex_);
  void end_here(const PageResult& result) LH_EXCLUDES(mutex_);
  // The scanner's state at the end of piece `k`, which this slot holds or will hold, once it is
  // done: true with *s set; false when the page ends in piece k or `stopped` answers true first.
  bool end_state(std::uint64_t k, const StopTest& stopped, ScannerState* s) LH_EXCLUDES(mutex_);

  // ---- both ----

  // Wakes every waiter to look again: the run stops.
  void wake_all() LH_EXCLUDES(mutex_);
  // Whether the reader waits for a chunk now: for the tests, which wait for this state.
  bool reader_waits() LH_EXCLUDES(mutex_);

 private:
  // Every chunk is spare, sealed, being filled or being written, and there are no more than the
  // slot may own.
  void check_chunks() const LH_REQUIRES(mutex_);
  // Makes it ready for a new page or piece, with no reader at work in it.
  void clear() LH_REQUIRES(mutex_);
  // A page given back is ready once its reader has let it go.
  bool ready() const LH_REQUIRES(mutex_) {
    return done_ || (!again_ && (sealed_count_ != 0 || split_));
  }
  void take(SlotOutput* out) LH_REQUIRES(mutex_);
  bool goes_back(const StopTest& stopped) LH_REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable chunk_back_;  // the reader's: a chunk was given back
  std::condition_variable output_;      // the writer's: output sealed, the end, the split
  std::condition_variable reached_;     // a parked reader's: the writer reached its page
  std::condition_variable ended_;       // the next piece's: this piece ended

  std::unique_ptr<char[]> owned_[kChunksPerSlot] LH_GUARDED_BY(mutex_);
  int owned_count_ LH_GUARDED_BY(mutex_) = 0;
  char* spare_[kChunksPerSlot] LH_GUARDED_BY(mutex_) = {};
  int spare_count_ LH_GUARDED_BY(mutex_) = 0;
  Sealed sealed_[kChunksPerSlot] LH_GUARDED_BY(mutex_) = {};  // in order, not yet taken
  int sealed_count_ LH_GUARDED_BY(mutex_) = 0;
  int filling_ LH_GUARDED_BY(mutex_) = 0;        // chunks its reader holds (0 or 1)
  int writing_ LH_GUARDED_BY(mutex_) = 0;        // chunks the writer took and has not given back
  int chunk_waiters_ LH_GUARDED_BY(mutex_) = 0;  // readers waiting for a chunk (0 or 1)
  bool done_ LH_GUARDED_BY(mutex_) = false;
  bool split_ LH_GUARDED_BY(mutex_) = false;  // a page: it belongs to the split
  PageResult result_ LH_GUARDED_BY(mutex_){PageEnd::kRead, 0};
  bool writer_started_ LH_GUARDED_BY(mutex_) = false;  // a page: the writer has begun to write it
  bool again_ LH_GUARDED_BY(mutex_) = false;           // a page: it goes back to the writer

  // A piece: which one, whether the page ends in it (its end, a 0x1A, a failed read), and the
  // scanner's state at its end.
  std::uint64_t piece_ LH_GUARDED_BY(mutex_) = kNoPiece;
  bool ends_page_ LH_GUARDED_BY(mutex_) = false;
  ScannerState end_state_ LH_GUARDED_BY(mutex_);

  // A page: set by prepare() while the slot is free, read only after the page is published.
  ShortString name_;
  const char* whole_name_ = nullptr;
  // A page handed on open (hand()): set before the handing publishes it, taken after by the one
  // thread that took the page.
  OpenPage handed_;
};

// Reserves `n` slots, each with its first chunk; nullptr when memory refuses any.
std::unique_ptr<Slot[]> reserve_slots(std::size_t n);

// The values of a page or piece read by a worker (or by the writer aside), stored in its slot's
// chunks, each followed by the output's line end, and sealed as each chunk fills.
class ChunkOut final : public LinkSink {
 public:
  ChunkOut(Slot& slot, std::string_view line_end, StopTest stopped)
      : slot_(slot), line_end_(line_end), stopped_(stopped) {}
  ChunkOut(const ChunkOut&) = delete;
  ChunkOut& operator=(const ChunkOut&) = delete;

  // A value and the line end: one check of the chunk's room and one store where the line fits the
  // chunk being filled, otherwise as put() stores its two parts. Inline, met once per value
  // (bench/TRIED.md measured the single check).
  void take(std::string_view value) override {
    if (chunk_ != nullptr && value.size() + line_end_.size() <= kChunkSize - size_) {
      char* to = chunk_ + size_;
      copy_bytes(to, value.data(), value.size());
      copy_bytes(to + value.size(), line_end_.data(), line_end_.size());
      size_ += value.size() + line_end_.size();
      if (size_ == kChunkSize) seal();
      return;
    }
    put(value);
    put(line_end_);
  }
  bool stopped() const override {
    return stopped_() || (stopped_.one_reader() && slot_.gives_back(stopped_));
  }

  // Stores `bytes`, sealing each chunk as it fills; drops them once the stop test answers true.
  void put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (chunk_ == nullptr && !slot_.take_chunk(&chunk_, stopped_)) return;
      const std::size_t n = std::min(bytes.size(), kChunkSize - size_);
      std::memcpy(chunk_ + size_, bytes.data(), n);
      size_ += n;
      bytes.remove_prefix(n);
      if (size_ == kChunkSize) seal();
    }
  }
  // Hands over the rest and the result.
  void finish(const PageResult& result) {
    slot_.seal(chunk_, size_, true, result);
    chunk_ = nullptr;
    size_ = 0;
  }

 private:
  void seal() {
    slot_.seal(chunk_, size_, false, {PageEnd::kRead, 0});
    chunk_ = nullptr;
    size_ = 0;
  }

  Slot& slot_;
  std::string_view line_end_;
  StopTest stopped_;
  char* chunk_ = nullptr;  // the chunk being filled, taken from the slot
  std::size_t size_ = 0;   // its bytes filled
};

}  // namespace linkharvest
