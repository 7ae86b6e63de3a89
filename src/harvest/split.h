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
//
// The page's handle lies in the descriptor table of the thread that opened it: the process's, or
// a worker's own (os_own_descriptor_table()). A reader in that table reads through the handle; any
// other reads through the page opened again in its own table (PieceReader), never by name. The
// handle is closed only by a thread of its table: in the process's table by the last of its
// readers out, as before; in a worker's own by that worker, which stays with the split until it is
// over (keeps_to_its_end()). The slots are made ready for the next split by whoever ends the last
// read, once the handle is closed.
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

// How one thread reads the pieces of split pages: through the page's handle where the thread
// shares the descriptor table it lies in, otherwise through the page opened again in the thread's
// own table, held while the thread reads that split's pieces. One per thread, used by it alone.
class PieceReader {
 public:
  // `may_open_again`: whether this thread may hold the page opened again where it cannot reach its
  // handle. In the process's table only a reader that is counted a page of its own may (the
  // writer, a worker that opens pages): the descriptor budget has room for it there.
  explicit PieceReader(bool may_open_again) : may_open_again_(may_open_again) {}
  ~PieceReader() { close(); }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // Closes the page opened again, if any: before the thread turns to anything but pieces.
  void close();

 private:
  friend class Split;
  // Opens the page at `place` again for split `split`, in place of any it held: true, or false
  // with the reason in *error.
  bool open_again(const OsPagePlace& place, std::uint64_t split, int* error);

  bool may_open_again_;
  std::uint64_t split_ = 0;  // the split whose page handle_ holds; 0: none
  OsHandle handle_ = kUnusedHandle;
  std::uint64_t refused_ = 0;  // a split whose page could not be opened again here
};

class Split {
 public:
  // Takes `window` piece slots; false, with none, when memory refuses them. Before the run.
  bool reserve(std::size_t window);
  bool reserved() const { return slots_ != nullptr; }
  std::size_t window() const { return window_; }
  Slot& slot(std::uint64_t k) { return slots_[k % window_]; }

  // Starts splitting `page`, open on this thread, unless a page is split (or not yet closed)
  // already or the run stops (`stop`): true when the page then
  // belongs to the split, which closes it through `budget`. The workers' reads of its pieces count
  // in `calls`, which the run's end does not wait for.
  bool begin(const OpenPage& page, const std::atomic<bool>& stop, DescriptorBudget& budget,
             WorkerCalls* calls = nullptr) LH_EXCLUDES(mutex_);
  // Whether a page may be split now: a look without the lock, before one with it.
  bool maybe_open() const { return open_hint_.load(std::memory_order_acquire); }
  // Whether `reader` may take a piece now (opening nothing: for a wait's test).
  bool piece_ready(const PieceReader& reader) LH_EXCLUDES(mutex_);
  // Takes the next piece when one may be taken and `reader` can read it (opening the page again
  // for it first where it must): true with its number in *k.
  bool take(std::uint64_t* k, PieceReader& reader) LH_EXCLUDES(mutex_);
  // Takes piece `k` only when it is the next and may be taken (the writer's take, whatever its
  // reader: the writer must read what nobody takes).
  bool take_exactly(std::uint64_t k) LH_EXCLUDES(mutex_);

  // Reads piece `k`, taken by this thread, into `buffer` (kReadBufferSize bytes): into its slot
  // through a ChunkOut, or, where `direct` is given (the writer reads it as the next piece it
  // writes), straight into `direct`. Records in the slot whether the page ends in it and the
  // scanner's state at its end, and then that it is done; stops where the run stops (the `stop`
  // given to begin()). Reads through `reader`'s way to the page; where the page cannot be opened
  // again for it, the piece fails as a read does.
  void read_piece(std::uint64_t k, char* buffer, const ShortString& maska,
                  std::string_view line_end, LinkSink* direct, PieceReader& reader)
      LH_EXCLUDES(mutex_);

  // Whether the page's handle lies in a table that only this thread reaches (a worker's own):
  // this thread must then stay with the split and close it (keeps_to_its_end()).
  bool held_here_alone() LH_EXCLUDES(mutex_);

  // The writer has written piece `k`: true when the split ends with it (the page ends in it, or
  // it is the last piece).
  bool drained(std::uint64_t k, bool ends_page) LH_EXCLUDES(mutex_);
  // No piece is taken any more (the page's end is known, or the run stops): every piece's waiter
  // looks again.
  void end() LH_EXCLUDES(mutex_);
  // Set by end(): the stop test of a piece's reader.
  const std::atomic<bool>& over() const { return over_; }
  // After end(): closes the page once no thread of its table reads it, on a thread of that table
  // alone; then, once no piece is read any more, makes the piece slots ready for the next split,
  // whose pieces are numbered from 0 again. Called by the writer after end(), by each piece's
  // reader as it ends, and by the worker that keeps the split to its end, so that the last one
  // out closes it; does nothing before.
  void close_when_idle() LH_EXCLUDES(mutex_);
  // Whether a page is split now, or its split is over and the page not yet closed.
  bool is_open() LH_EXCLUDES(mutex_);

 private:
  bool ready() const LH_REQUIRES(mutex_);
  // Whether `reader` reaches the page now without opening it: through the handle, or the page
  // opened again for this split.
  bool reached_by(const PieceReader& reader) const LH_REQUIRES(mutex_);
  // The handle through which `reader` reads piece `k` of this split, opening the page again for it
  // where it must: kUnusedHandle with the reason in *error where that fails.
  OsHandle handle_for(PieceReader& reader, int* error) LH_EXCLUDES(mutex_);
  // Reads `n` bytes at `offset` of `handle` into `to`, continuing short reads; *got tells how many
  // were read before the end of the file. False, with the reason, when a read failed.
  static bool read_at(OsHandle handle, std::uint64_t offset, char* to, std::size_t n,
                      std::size_t* got, int* reason);
  // Settles the scanner's state at offset `from` from the kLookBack bytes before it, read into
  // `buffer`: false where they hold no ">" or cannot be read (the state then comes from the
  // piece before).
  bool settled_by_look_back(OsHandle handle, std::uint64_t from, char* buffer,
                            ScannerState* scanner) const;
  // What the read of one piece gave.
  struct PieceBytes {
    std::string_view bytes;  // what was read, in its reader's buffer
    bool ends = false;       // the page ends in this piece
    bool settled = false;    // the scanner's state at its start is known
    PageResult result{PageEnd::kRead, 0};
  };
  // Reads the bytes of piece `k` through `reader`'s way to the page into `buffer`, after the
  // bytes before it that settle the scanner's state at its start (*scanner), or takes that state
  // from piece k - 1 once it is known (or `stopped` answers true first).
  PieceBytes read_piece_bytes(std::uint64_t k, char* buffer, PieceReader& reader,
                              const StopTest& stopped, ScannerState* scanner) LH_EXCLUDES(mutex_);
  // A piece taken is read no more.
  void piece_read() LH_EXCLUDES(mutex_);

  Mutex mutex_;
  bool open_ LH_GUARDED_BY(mutex_) = false;
  bool closing_ LH_GUARDED_BY(mutex_) = false;       // close_when_idle() closes it now
  std::uint64_t taken_ LH_GUARDED_BY(mutex_) = 0;    // pieces taken
  std::uint64_t drained_ LH_GUARDED_BY(mutex_) = 0;  // pieces the writer has written
  int busy_ LH_GUARDED_BY(mutex_) = 0;               // pieces being read now
  int direct_busy_ LH_GUARDED_BY(mutex_) = 0;        // of them, read through the page's handle
  bool handle_open_ LH_GUARDED_BY(mutex_) = false;   // the page's handle is not yet closed
  // Splits begun so far: a page opened again belongs to one of them.
  std::uint64_t generation_ LH_GUARDED_BY(mutex_) = 0;
  OsPagePlace place_ LH_GUARDED_BY(mutex_);  // where the page's handle lies
  // Set under mutex_ by begin() and end(); read without it by the stop test.
  std::atomic<bool> over_{false};
  std::atomic<bool> open_hint_{false};  // `open_`, for a look without the mutex
  // Set under mutex_ by begin(), and only read while the split lasts by the threads that took its
  // pieces under mutex_ after it.
  OpenPage page_;
  std::uint64_t pieces_ = 0;
  DescriptorBudget* budget_ = nullptr;
  WorkerCalls* calls_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;  // the run's stop
  // Set before the run, then fixed.
  std::unique_ptr<Slot[]> slots_;
  std::size_t window_ = 0;
};

}  // namespace linkharvest
