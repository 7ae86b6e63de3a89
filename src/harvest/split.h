// The split page: the one page of at least kSplitFrom bytes being read in pieces of kPieceSize
// bytes, by every thread that comes, once it is the head page.
//
// Piece k goes to slot k % window. Pieces are taken in order, each by one thread; the writer drains
// them in order, and reads a piece that nobody took itself. What holds at every moment (checked in
// piece_ready() where kCheckInvariants is set): drained <= taken <= pieces, busy <= taken, and
// piece k is taken only while k + 1 < drained + window, so that piece k - 1 still holds its end
// state in its slot when piece k asks for it (a slot is reused only by a piece a window later).
// The page is closed once no piece is taken any more and none is read (close_when_idle()), by the
// writer as it ends the split or by the last piece's reader: nothing waits for a piece that is
// still being read past the page's end (the one reader never reads there, and such a read may
// never return). Until the page is closed, no other page is split.
//
// Each piece settles the scanner's state at its start from the kLookBack bytes before it; where
// they hold no ">", it takes the state that piece k - 1 ended in (Slot::end_state()), handed from
// piece to piece through their slots.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "base/short_string.h"
#include "harvest/descriptor_budget.h"
#include "harvest/page_harvest.h"
#include "harvest/slot.h"
#include "harvest/worker_calls.h"
#include "scan/block_scanner.h"

namespace linkharvest {

class Split {
 public:
  // Takes `window` piece slots; false, with none, when memory refuses them. Before the run.
  bool reserve(std::size_t window);
  bool reserved() const { return slots_ != nullptr; }
  std::size_t window() const { return window_; }
  Slot& slot(std::uint64_t k) { return slots_[k % window_]; }

  // Starts splitting `page` unless a page is split (or not yet closed) already or the run stops
  // (`stop`): true when the page then belongs to the split, which closes it through `budget`.
  // The workers' reads of its pieces count in `calls`, which the run's end does not wait for.
  bool begin(const OpenPage& page, const std::atomic<bool>& stop, DescriptorBudget& budget,
             WorkerCalls* calls = nullptr) LH_EXCLUDES(mutex_);
  // Whether a page may be split now: a look without the lock, before one with it.
  bool maybe_open() const { return open_hint_.load(std::memory_order_acquire); }
  // Whether a piece may be taken now.
  bool piece_ready() LH_EXCLUDES(mutex_);
  // Takes the next piece when one may be taken: true with its number in *k.
  bool take(std::uint64_t* k) LH_EXCLUDES(mutex_);
  // Takes piece `k` only when it is the next and may be taken (the writer's take).
  bool take_exactly(std::uint64_t k) LH_EXCLUDES(mutex_);

  // Reads piece `k`, taken by this thread, into `buffer` (kReadBufferSize bytes): into its slot
  // through a ChunkOut, or, where `direct` is given (the writer reads it as the next piece it
  // writes), straight into `direct`. Records in the slot whether the page ends in it and the
  // scanner's state at its end, and then that it is done. `stop` is the run's stop.
  void read_piece(std::uint64_t k, char* buffer, const ShortString& maska,
                  std::string_view line_end, const std::atomic<bool>& stop, LinkSink* direct)
      LH_EXCLUDES(mutex_);

  // The writer has written piece `k`: true when the split ends with it (the page ends in it, or
  // it is the last piece).
  bool drained(std::uint64_t k, bool ends_page) LH_EXCLUDES(mutex_);
  // No piece is taken any more (the page's end is known, or the run stops): every piece's waiter
  // looks again.
  void end() LH_EXCLUDES(mutex_);
  // Set by end(): the stop test of a piece's reader.
  const std::atomic<bool>& over() const { return over_; }
  // After end(), once no piece is read any more: makes the piece slots ready for the next split,
  // whose pieces are numbered from 0 again, and closes the page. Called by the writer after end()
  // and by each piece's reader as it ends, so that the last one out closes it; does nothing
  // before.
  void close_when_idle() LH_EXCLUDES(mutex_);
  // Whether a page is split now, or its split is over and the page not yet closed.
  bool is_open() LH_EXCLUDES(mutex_);

 private:
  bool ready() const LH_REQUIRES(mutex_);
  // Reads `n` bytes at `offset` into `to`, continuing short reads; *got tells how many were read
  // before the end of the file. False, with the reason, when a read failed.
  bool read_at(std::uint64_t offset, char* to, std::size_t n, std::size_t* got, int* reason) const;
  // Settles the scanner's state at offset `from` from the kLookBack bytes before it, read into
  // `buffer`: false where they hold no ">" or cannot be read (the state then comes from the
  // piece before).
  bool settled_by_look_back(std::uint64_t from, char* buffer, ScannerState* scanner) const;
  // A piece taken is read no more.
  void piece_read() LH_EXCLUDES(mutex_);

  Mutex mutex_;
  bool open_ LH_GUARDED_BY(mutex_) = false;
  bool closing_ LH_GUARDED_BY(mutex_) = false;       // close_when_idle() closes it now
  std::uint64_t taken_ LH_GUARDED_BY(mutex_) = 0;    // pieces taken
  std::uint64_t drained_ LH_GUARDED_BY(mutex_) = 0;  // pieces the writer has written
  int busy_ LH_GUARDED_BY(mutex_) = 0;               // pieces being read now
  // Set under mutex_ by begin() and end(); read without it by the stop test.
  std::atomic<bool> over_{false};
  std::atomic<bool> open_hint_{false};  // `open_`, for a look without the mutex
  // Set under mutex_ by begin(), and only read while the split lasts by the threads that took its
  // pieces under mutex_ after it.
  OpenPage page_;
  std::uint64_t pieces_ = 0;
  DescriptorBudget* budget_ = nullptr;
  WorkerCalls* calls_ = nullptr;
  // Set before the run, then fixed.
  std::unique_ptr<Slot[]> slots_;
  std::size_t window_ = 0;
};

}  // namespace linkharvest
