#include "harvest/split.h"

#include <algorithm>

#include "harvest/checks.h"
#include "harvest/parallel_harvest.h"

namespace linkharvest {

bool Split::reserve(std::size_t window) {
  slots_ = reserve_slots(window);
  window_ = slots_ != nullptr ? window : 0;
  return slots_ != nullptr;
}

void PieceReader::close() {
  if (handle_ != kUnusedHandle) os_close(handle_);
  handle_ = kUnusedHandle;
  split_ = 0;
}

bool PieceReader::open_again(const OsPagePlace& place, std::uint64_t split, int* error) {
  close();
  const OsHandle h = os_open_again(place, error);
  if (h == kUnusedHandle) return false;
  handle_ = h;
  split_ = split;
  return true;
}

bool Split::begin(const OpenPage& page, const std::atomic<bool>& stop, DescriptorBudget& budget,
                  WorkerCalls* calls) {
  const OsPagePlace place = os_page_place(page.handle);
  MutexLock lock(mutex_);
  if (open_ || stop.load()) return false;
  place_ = place;
  ++generation_;
  handle_open_ = true;
  direct_busy_ = 0;
  page_ = page;
  budget_ = &budget;
  calls_ = calls;
  stop_ = &stop;
  pieces_ = (page.size + kPieceSize - 1) / kPieceSize;
  open_ = true;
  over_.store(false, std::memory_order_release);
  taken_ = 0;
  drained_ = 0;
  busy_ = 0;
  open_hint_.store(true, std::memory_order_release);
  return true;
}

bool Split::ready() const {
  check_invariant(
      [&] {
        mutex_.assert_held();
        return drained_ <= taken_ && taken_ <= pieces_ && busy_ >= 0 &&
               static_cast<std::uint64_t>(busy_) <= taken_ &&
               (taken_ == 0 || taken_ < drained_ + window_);
      },
      "pieces are taken in order within the window behind the pieces drained");
  return open_ && !over_.load(std::memory_order_relaxed) && taken_ < pieces_ &&
         taken_ + 1 < drained_ + window_;
}

bool Split::reached_by(const PieceReader& reader) const {
  return os_reaches(place_) || reader.split_ == generation_;
}

bool Split::piece_ready(const PieceReader& reader) {
  MutexLock lock(mutex_);
  if (!ready()) return false;
  return reached_by(reader) || (reader.may_open_again_ && reader.refused_ != generation_);
}

bool Split::take(std::uint64_t* k, PieceReader& reader) {
  OsPagePlace place;
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (!ready()) return false;
    if (!reached_by(reader)) {
      if (!reader.may_open_again_ || reader.refused_ == generation_) return false;
      place = place_;
      generation = generation_;
    }
  }
  if (generation != 0) {
    // Opened again outside the lock: an open may take long (a FUSE page). The handle may be
    // closed meanwhile, where the split is over; the open then fails its check, and this reader
    // takes none of this split's pieces.
    int error = 0;
    if (!reader.open_again(place, generation, &error)) {
      reader.refused_ = generation;
      return false;
    }
  }
  MutexLock lock(mutex_);
  if (!ready() || !reached_by(reader)) return false;
  *k = taken_++;
  ++busy_;
  if (os_reaches(place_)) ++direct_busy_;
  return true;
}

bool Split::take_exactly(std::uint64_t k) {
  MutexLock lock(mutex_);
  if (!ready() || taken_ != k) return false;
  ++taken_;
  ++busy_;
  if (os_reaches(place_)) ++direct_busy_;
  return true;
}

bool Split::held_here_alone() {
  MutexLock lock(mutex_);
  return open_ && os_reaches(place_) && place_.table != 0;
}

OsHandle Split::handle_for(PieceReader& reader, int* error) {
  OsPagePlace place;
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (os_reaches(place_)) return page_.handle;
    if (reader.split_ == generation_) return reader.handle_;
    place = place_;
    generation = generation_;
  }
  // The writer's piece, taken before the page was opened again for it: the handle is open while
  // the writer reads within the page, as only the writer ends the split.
  return reader.open_again(place, generation, error) ? reader.handle_ : kUnusedHandle;
}

bool Split::drained(std::uint64_t k, bool ends_page) {
  MutexLock lock(mutex_);
  ++drained_;
  return ends_page || k + 1 == pieces_;
}

void Split::end() {
  {
    MutexLock lock(mutex_);
    over_.store(true, std::memory_order_release);
  }
  for (std::size_t i = 0; slots_ != nullptr && i < window_; ++i) slots_[i].wake_all();
}

void Split::close_when_idle() {
  {
    MutexLock lock(mutex_);
    if (!open_ || !over_.load() || closing_) return;
    // Only a thread of the handle's table may close it: in another, its number is another file.
    if (handle_open_ && direct_busy_ == 0 && os_reaches(place_)) {
      budget_->close(&page_);
      handle_open_ = false;
    }
    if (handle_open_ || busy_ != 0) return;
    closing_ = true;
  }
  // No piece is read any more, and none is taken.
  for (std::size_t i = 0; i < window_; ++i) slots_[i].clear_piece();
  MutexLock lock(mutex_);
  open_ = false;
  closing_ = false;
  open_hint_.store(false, std::memory_order_release);
}

bool Split::is_open() {
  MutexLock lock(mutex_);
  return open_;
}

void Split::piece_read() {
  {
    MutexLock lock(mutex_);
    --busy_;
    // As the take counted it: the thread's table and the handle's stay as they were.
    if (os_reaches(place_)) --direct_busy_;
  }
  close_when_idle();
}

bool Split::read_at(OsHandle handle, std::uint64_t offset, char* to, std::size_t n,
                    std::size_t* got, int* reason) {
  *got = 0;
  while (*got < n) {
    int why = 0;
    const std::ptrdiff_t r = os_read_at(handle, to + *got, n - *got, offset + *got, &why);
    if (r < 0) {
      if (reason != nullptr) *reason = why;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

bool Split::settled_by_look_back(OsHandle handle, std::uint64_t from, char* buffer,
                                 ScannerState* scanner) const {
  const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(from, kLookBack));
  if (back == 0) return true;  // the page's start
  // The bytes before were read by the piece before this one, so a failure here is none of this
  // piece's: the state then comes from that piece.
  std::size_t got = 0;
  return read_at(handle, from - back, buffer, back, &got, nullptr) && got == back &&
         state_before(std::string_view(buffer, back), from == back, scanner);
}

Split::PieceBytes Split::read_piece_bytes(std::uint64_t k, char* buffer, PieceReader& reader,
                                          const StopTest& stopped, ScannerState* scanner) {
  const std::uint64_t from = k * kPieceSize;
  const std::uint64_t to = k + 1 == pieces_ ? page_.size : from + kPieceSize;
  PieceBytes piece;
  piece.ends = k + 1 == pieces_;
  int reason = 0;
  const OsHandle handle = handle_for(reader, &reason);
  piece.settled = handle != kUnusedHandle && settled_by_look_back(handle, from, buffer, scanner);
  check_invariant([&] { return to - from <= kReadBufferSize - kLookBack; },
                  "a piece fits its reader's buffer after the look-back");
  std::size_t got = 0;
  char* bytes = buffer + kLookBack;
  // The bytes read before a failed read count, as they do for a page read whole.
  if (handle == kUnusedHandle ||
      !read_at(handle, from, bytes, static_cast<std::size_t>(to - from), &got, &reason)) {
    piece.result = {PageEnd::kNoRead, reason};
    piece.ends = true;
  }
  if (got < to - from) piece.ends = true;  // the page is shorter than it was at its open
  // Otherwise the state piece k - 1 ended in, once it is known; where the page ends before
  // piece k or the run stops, this piece's output counts for nothing. A piece that could not be
  // reached read nothing, and the page ends in it: it needs no state.
  if (!piece.settled && handle != kUnusedHandle) {
    piece.settled = slot(k - 1).end_state(k - 1, stopped, scanner);
  }
  piece.bytes = std::string_view(bytes, got);
  return piece;
}

void Split::read_piece(std::uint64_t k, char* buffer, const ShortString& maska,
                       std::string_view line_end, LinkSink* direct, PieceReader& reader) {
  Slot& piece_slot = slot(k);
  piece_slot.start_piece(k);
  const StopTest stopped(*stop_, over_);
  ChunkOut out(piece_slot, line_end, stopped);
  ScannerState scanner;
  // A worker's reads, which the run's end does not wait for; the writer's are not counted.
  const WorkerCalls::Call call(direct == nullptr ? calls_ : nullptr);
  PieceBytes piece = read_piece_bytes(k, buffer, reader, stopped, &scanner);
  // A piece read past the page's end counts for nothing.
  if (direct == nullptr && stopped()) piece.settled = false;
  if (piece.settled) {
    if (cut_at_ctrl_z(page_.ctrl_z_marks_eof, &piece.bytes)) {
      // The page ends before the failure.
      piece.ends = true;
      piece.result = {PageEnd::kRead, 0};
    }
    LinkSink& sink = direct != nullptr ? *direct : static_cast<LinkSink&>(out);
    scan_block_to(scanner, maska, piece.bytes.data(), piece.bytes.size(), sink);
  }
  piece_slot.end_piece(piece.ends, scanner);
  if (direct != nullptr) {
    piece_slot.end_here(piece.result);
  } else {
    out.finish(piece.result);
  }
  piece_read();
}

}  // namespace linkharvest
