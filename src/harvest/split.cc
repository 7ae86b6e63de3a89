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

bool Split::begin(const OpenPage& page, const std::atomic<bool>& stop, DescriptorBudget& budget,
                  WorkerCalls* calls) {
  MutexLock lock(mutex_);
  if (open_ || stop.load()) return false;
  page_ = page;
  budget_ = &budget;
  calls_ = calls;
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

bool Split::piece_ready() {
  MutexLock lock(mutex_);
  return ready();
}

bool Split::take(std::uint64_t* k) {
  MutexLock lock(mutex_);
  if (!ready()) return false;
  *k = taken_++;
  ++busy_;
  return true;
}

bool Split::take_exactly(std::uint64_t k) {
  MutexLock lock(mutex_);
  if (!ready() || taken_ != k) return false;
  ++taken_;
  ++busy_;
  return true;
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
    if (!open_ || !over_.load() || busy_ != 0 || closing_) return;
    closing_ = true;
  }
  // No piece is read any more, and none is taken.
  for (std::size_t i = 0; i < window_; ++i) slots_[i].clear_piece();
  MutexLock lock(mutex_);
  budget_->close(&page_);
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
  }
  close_when_idle();
}

bool Split::read_at(std::uint64_t offset, char* to, std::size_t n, std::size_t* got,
                    int* reason) const {
  *got = 0;
  while (*got < n) {
    int why = 0;
    const std::ptrdiff_t r = os_read_at(page_.handle, to + *got, n - *got, offset + *got, &why);
    if (r < 0) {
      if (reason != nullptr) *reason = why;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

bool Split::settled_by_look_back(std::uint64_t from, char* buffer, ScannerState* scanner) const {
  const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(from, kLookBack));
  if (back == 0) return true;  // the page's start
  // The bytes before were read by the piece before this one, so a failure here is none of this
  // piece's: the state then comes from that piece.
  std::size_t got = 0;
  return read_at(from - back, buffer, back, &got, nullptr) && got == back &&
         state_before(std::string_view(buffer, back), from == back, scanner);
}

void Split::read_piece(std::uint64_t k, char* buffer, const ShortString& maska,
                       std::string_view line_end, const std::atomic<bool>& stop, LinkSink* direct) {
  Slot& piece_slot = slot(k);
  piece_slot.start_piece(k);
  const StopTest stopped(stop, over_);
  ChunkOut out(piece_slot, line_end, stopped);
  const std::uint64_t from = k * kPieceSize;
  const std::uint64_t to = k + 1 == pieces_ ? page_.size : from + kPieceSize;
  PageResult r{PageEnd::kRead, 0};
  bool ends = k + 1 == pieces_;
  ScannerState scanner;
  // A worker's reads, which the run's end does not wait for; the writer's are not counted.
  const WorkerCalls::Call call(direct == nullptr ? calls_ : nullptr);
  bool settled = settled_by_look_back(from, buffer, &scanner);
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
  // Otherwise the state piece k - 1 ended in, once it is known; where the page ends before
  // piece k or the run stops, this piece's output counts for nothing.
  if (!settled) settled = slot(k - 1).end_state(k - 1, stopped, &scanner);
  // A piece read past the page's end counts for nothing.
  if (direct == nullptr && stopped()) settled = false;
  if (settled) {
    std::string_view piece(bytes, got);
    if (cut_at_ctrl_z(page_.ctrl_z_marks_eof, &piece)) {
      // The page ends before the failure.
      ends = true;
      r = {PageEnd::kRead, 0};
    }
    LinkSink& sink = direct != nullptr ? *direct : static_cast<LinkSink&>(out);
    scan_block_to(scanner, maska, piece.data(), piece.size(), sink);
  }
  piece_slot.end_piece(ends, scanner);
  if (direct != nullptr) {
    piece_slot.end_here(r);
  } else {
    out.finish(r);
  }
  piece_read();
}

}  // namespace linkharvest
