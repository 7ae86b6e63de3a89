#include "harvest/slot.h"

#include <algorithm>
#include <new>

#include "harvest/checks.h"

namespace linkharvest {
namespace {

char* new_chunk() {
  return new (std::nothrow) char[kChunkSize];
}

}  // namespace

bool Slot::reserve() {
  MutexLock lock(mutex_);
  owned_[0].reset(new_chunk());
  if (owned_[0] == nullptr) return false;
  owned_count_ = 1;
  spare_[spare_count_++] = owned_[0].get();
  return true;
}

void Slot::check_chunks() const {
  check_invariant(
      [&] {
        mutex_.assert_held();
        return owned_count_ <= kChunksPerSlot &&
               spare_count_ + sealed_count_ + filling_ + writing_ == owned_count_;
      },
      "a slot's chunks are spare, sealed, being filled or written, within its share");
}

void Slot::clear() {
  for (int i = 0; i < sealed_count_; ++i) spare_[spare_count_++] = sealed_[i].bytes;
  sealed_count_ = 0;
  check_chunks();
  done_ = false;
  split_ = false;
  writer_started_ = false;
  again_ = false;
  result_ = {PageEnd::kRead, 0};
  ends_page_ = false;
  end_state_ = ScannerState{};
}

void Slot::prepare(const ShortString& name, const char* whole_name) {
  {
    MutexLock lock(mutex_);
    clear();
  }
  name_ = name;
  whole_name_ = whole_name;
}

void Slot::take(SlotOutput* out) {
  out->count = sealed_count_;
  std::copy(sealed_, sealed_ + sealed_count_, out->chunks);
  writing_ = sealed_count_;
  sealed_count_ = 0;
  out->done = done_;
  out->split = split_;
  out->again = again_;
  out->result = result_;
}

bool Slot::try_take(SlotOutput* out) {
  MutexLock lock(mutex_);
  if (!again_) writer_started_ = true;
  reached_.notify_one();
  if (!ready()) return false;
  take(out);
  return true;
}

void Slot::wait_take(SlotOutput* out) {
  MutexLock lock(mutex_);
  if (!again_) writer_started_ = true;
  lock.wait(output_, [&] {
    mutex_.assert_held();
    return ready();
  });
  take(out);
}

void Slot::give_back(const SlotOutput& out) {
  MutexLock lock(mutex_);
  for (int i = 0; i < out.count; ++i) spare_[spare_count_++] = out.chunks[i].bytes;
  writing_ = 0;
  check_chunks();
  chunk_back_.notify_one();
}

void Slot::wait_piece(std::uint64_t k, const StopTest& stopped) {
  MutexLock lock(mutex_);
  lock.wait(output_, [&] {
    mutex_.assert_held();
    return (piece_ == k && (sealed_count_ != 0 || done_)) || stopped();
  });
}

bool Slot::ends_page() {
  MutexLock lock(mutex_);
  return ends_page_;
}

void Slot::clear_piece() {
  MutexLock lock(mutex_);
  clear();
  piece_ = kNoPiece;
}

void Slot::taken_back() {
  MutexLock lock(mutex_);
  again_ = true;
  done_ = true;
}

void Slot::refused() {
  MutexLock lock(mutex_);
  again_ = true;
}

bool Slot::goes_back(const StopTest& stopped) {
  if (stopped.one_reader() && !writer_started_) again_ = true;
  return again_;
}

bool Slot::gives_back(const StopTest& stopped) {
  MutexLock lock(mutex_);
  return goes_back(stopped);
}

bool Slot::take_chunk(char** chunk, const StopTest& stopped) {
  MutexLock lock(mutex_);
  for (;;) {
    if (stopped() || goes_back(stopped)) return false;
    if (spare_count_ > 0) {
      *chunk = spare_[--spare_count_];
      filling_ = 1;
      return true;
    }
    if (owned_count_ < kChunksPerSlot) {
      owned_[owned_count_].reset(new_chunk());
      if (owned_[owned_count_] != nullptr) {
        *chunk = owned_[owned_count_++].get();
        filling_ = 1;
        return true;
      }
    }
    // Every chunk waits for the writer: it gives them back once it reaches this slot.
    ++chunk_waiters_;
    lock.wait(chunk_back_);
    --chunk_waiters_;
  }
}

void Slot::seal(char* chunk, std::size_t size, bool done, const PageResult& result) {
  MutexLock lock(mutex_);
  if (size != 0) {
    sealed_[sealed_count_++] = Sealed{chunk, size};
  } else if (chunk != nullptr) {
    spare_[spare_count_++] = chunk;
  }
  if (chunk != nullptr) filling_ = 0;
  if (done && again_) {
    // Gone back to the writer: its output counts for nothing.
    for (int i = 0; i < sealed_count_; ++i) spare_[spare_count_++] = sealed_[i].bytes;
    sealed_count_ = 0;
  }
  check_chunks();
  if (done) {
    done_ = true;
    result_ = result;
    ended_.notify_one();
  }
  output_.notify_one();
}

void Slot::mark_split() {
  MutexLock lock(mutex_);
  split_ = true;
  output_.notify_one();
}

void Slot::start_piece(std::uint64_t k) {
  MutexLock lock(mutex_);
  clear();
  piece_ = k;
}

void Slot::end_piece(bool ends_page, const ScannerState& end_state) {
  MutexLock lock(mutex_);
  ends_page_ = ends_page;
  end_state_ = end_state;
}

void Slot::end_here(const PageResult& result) {
  MutexLock lock(mutex_);
  done_ = true;
  result_ = result;
  ended_.notify_one();
}

bool Slot::end_state(std::uint64_t k, const StopTest& stopped, ScannerState* s) {
  MutexLock lock(mutex_);
  while (!(piece_ == k && done_)) {
    if (stopped()) return false;
    lock.wait(ended_);
  }
  if (ends_page_) return false;
  *s = end_state_;
  return true;
}

void Slot::wake_all() {
  MutexLock lock(mutex_);
  chunk_back_.notify_all();
  output_.notify_all();
  reached_.notify_all();
  ended_.notify_all();
}

bool Slot::reader_waits() {
  MutexLock lock(mutex_);
  return chunk_waiters_ != 0;
}

std::unique_ptr<Slot[]> reserve_slots(std::size_t n) {
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[n]);
  for (std::size_t i = 0; slots != nullptr && i < n; ++i) {
    if (!slots[i].reserve()) slots.reset();
  }
  return slots;
}

}  // namespace linkharvest
