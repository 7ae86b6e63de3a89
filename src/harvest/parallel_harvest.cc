#include "harvest/parallel_harvest.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace linkharvest {
namespace {

// Output travels from a worker to the writer in chunks of this size; a page's worker hands over
// at most kChunksPerPage of them before it waits for the writer, who streams the page in order.
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kChunksPerPage = 4;
// Pages in flight per worker: enough to keep every worker busy behind a slow page. With at most
// kMaxWorkers workers the output held at once stays within
// (kMaxWorkers * (kPagesPerWorker * kChunksPerPage + 1) + kChunksPerPage) * kChunkSize bytes.
constexpr std::size_t kPagesPerWorker = 4;
constexpr int kMaxWorkers = 32;

// A run of output bytes on its way from a worker to the writer.
struct Chunk {
  std::unique_ptr<char[]> bytes;  // kChunkSize bytes, or none yet
  std::size_t size = 0;

  std::string_view view() const { return {bytes.get(), size}; }
};

// A page in flight. Its worker and the writer meet at its mutex alone.
struct Slot {
  ShortString name;  // set by the writer before the page is published, then only read
  std::mutex mutex;
  std::deque<Chunk> ready;  // its output, in order, not yet taken by the writer
  bool done = false;        // the worker has finished it: `ready` holds the rest
  PageResult result{PageEnd::kRead, 0};
  std::condition_variable filled;  // the writer waits here for output or the end
  std::condition_variable room;    // the worker waits here while `ready` is full
};

class Pipeline {
 public:
  Pipeline(SearchRec& hledat, const ShortString& maska, Text& vystup, std::size_t workers,
           const PageSettled& settled)
      : hledat_(hledat),
        maska_(maska),
        vystup_(vystup),
        settled_(settled),
        window_(workers * kPagesPerWorker),
        slots_(new Slot[window_]) {}

  // Starts up to `workers` threads; returns how many run.
  std::size_t start(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // as many as the system gives
      }
    }
    return threads_.size();
  }

  // The writer's loop, on the calling thread; ends with every worker joined.
  void write_all() {
    feed();
    if (alone_) {
      // A single page gains nothing from the workers: this thread reads it as the one-thread
      // loop does, straight into the output.
      write_alone(slots_[0].name);
      finish();
      return;
    }
    for (std::size_t head = 0; head < fed_.load(std::memory_order_relaxed); ++head) {
      Slot& s = slots_[head % window_];
      if (!drain(s)) break;
      settled_(s.name, s.result);
      {
        std::lock_guard lock(s.mutex);
        s.done = false;
      }
      head_.store(head + 1, std::memory_order_release);
      feed();
    }
    finish();
  }

 private:
  // Stops the workers and waits for them.
  void finish() {
    stop_.store(true);
    wake_all();
    for (std::thread& t : threads_) t.join();
  }

  void write_alone(const ShortString& name) {
    auto vstup = std::make_unique<Text>();
    ScannerState scanner;
    const PageResult result = harvest_page(
        *vstup, scanner, name, maska_,
        [&](std::string_view value) {
          write_bytes(vystup_, value);
          write_line_end(vystup_);
        },
        [] { return true; });
    if (vystup_.os_error == 0) settled_(name, result);
  }

  // Hands pages from the search to the window. Pages go in batches, once half the window is free,
  // so that waking the workers costs one call for many pages rather than one for each.
  void feed() {
    if (listing_done_) return;
    const std::size_t fed = fed_.load(std::memory_order_relaxed);  // this thread alone sets it
    std::size_t free = window_ - (fed - head_.load(std::memory_order_relaxed));
    if (2 * free < window_) return;
    std::size_t added = 0;
    for (; added < free; ++added) {
      // Only this thread touches the search; the slot is free, so no worker looks at it.
      while (dos_error == 0 && is_directory(hledat_)) find_next(hledat_);
      if (dos_error != 0) {
        listing_done_ = true;
        break;
      }
      slots_[(fed + added) % window_].name = hledat_.name;
      find_next(hledat_);
    }
    if (fed == 0 && listing_done_ && added == 1) {
      alone_ = true;  // the whole listing is one page: kept back from the workers
      return;
    }
    std::lock_guard lock(mutex_);
    fed_.store(fed + added, std::memory_order_release);
    if (listing_done_) ended_.store(true, std::memory_order_release);
    work_.notify_all();
  }

  // Writes the output of the head page as it comes; false when a write failed.
  bool drain(Slot& s) {
    std::deque<Chunk> batch;
    for (;;) {
      bool done;
      {
        batch.clear();
        std::unique_lock lock(s.mutex);
        s.filled.wait(lock, [&] { return s.done || !s.ready.empty(); });
        batch.swap(s.ready);
        done = s.done;
      }
      s.room.notify_one();
      for (const Chunk& chunk : batch) {
        write_bytes(vystup_, chunk.view());
        if (vystup_.os_error != 0) return false;
      }
      if (done) return true;
    }
  }

  void wake_all() {
    {
      std::lock_guard lock(mutex_);
      work_.notify_all();
    }
    for (std::size_t i = 0; i < window_; ++i) {
      std::lock_guard lock(slots_[i].mutex);
      slots_[i].room.notify_all();
    }
  }

  // The next page for a worker, or false when there is none left or the run stops.
  bool take(std::size_t* page) {
    for (;;) {
      std::size_t t = taken_.load(std::memory_order_relaxed);
      while (t < fed_.load(std::memory_order_acquire)) {
        if (taken_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
          *page = t;
          return true;
        }
      }
      std::unique_lock lock(mutex_);
      work_.wait(lock,
                 [&] { return stop_.load() || taken_.load() < fed_.load() || ended_.load(); });
      if (stop_.load()) return false;
      if (taken_.load() >= fed_.load() && ended_.load()) return false;
    }
  }

  // A worker: takes the next page, harvests it into chunks, hands them over.
  void work() {
    auto vstup = std::make_unique<Text>();  // large: not on the thread's stack
    ScannerState scanner;
    Chunk chunk;
    const std::string_view line_end = vystup_.line_end.view();
    std::size_t page;
    while (take(&page)) {
      Slot& s = slots_[page % window_];
      const auto put = [&](std::string_view bytes) {
        if (chunk.bytes == nullptr) chunk.bytes.reset(new char[kChunkSize]);
        while (bytes.size() > kChunkSize - chunk.size) {
          const std::size_t n = kChunkSize - chunk.size;
          std::memcpy(chunk.bytes.get() + chunk.size, bytes.data(), n);
          chunk.size += n;
          bytes.remove_prefix(n);
          hand_over(s, chunk);
          chunk.bytes.reset(new char[kChunkSize]);
        }
        std::memcpy(chunk.bytes.get() + chunk.size, bytes.data(), bytes.size());
        chunk.size += bytes.size();
      };
      const PageResult result = harvest_page(
          *vstup, scanner, s.name, maska_,
          [&](std::string_view value) {
            put(value);
            put(line_end);
          },
          [&] { return !stop_.load(std::memory_order_relaxed); });
      {
        std::lock_guard lock(s.mutex);
        if (chunk.size != 0) s.ready.push_back(std::move(chunk));
        chunk = Chunk();
        s.result = result;
        s.done = true;
      }
      s.filled.notify_one();
    }
  }

  // Hands a full chunk to the writer and waits while the page holds its share.
  void hand_over(Slot& s, Chunk& chunk) {
    {
      std::unique_lock lock(s.mutex);
      s.ready.push_back(std::move(chunk));
      s.filled.notify_one();
      s.room.wait(lock, [&] { return stop_.load() || s.ready.size() < kChunksPerPage; });
    }
    chunk = Chunk();
  }

  SearchRec& hledat_;  // the search, used by the writer alone
  const ShortString& maska_;
  Text& vystup_;  // the output, used by the writer alone
  const PageSettled& settled_;
  const std::size_t window_;  // pages in flight at most
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;
  bool listing_done_ = false;  // the writer has seen the listing's end
  bool alone_ = false;         // the listing held one page, which the writer reads itself

  std::atomic<std::size_t> fed_{0};    // pages published; page i lives in slot i % window_
  std::atomic<std::size_t> taken_{0};  // pages taken by workers
  std::atomic<std::size_t> head_{0};   // the page the writer writes
  std::atomic<bool> ended_{false};     // no page will be published any more
  std::atomic<bool> stop_{false};      // the run stops: workers drop what they do
  std::mutex mutex_;                   // for workers that wait for pages
  std::condition_variable work_;
};

}  // namespace

bool harvest_in_parallel(SearchRec& hledat, const ShortString& maska, Text& vystup, int workers,
                         const PageSettled& settled) {
  const auto n = static_cast<std::size_t>(std::clamp(workers, 1, kMaxWorkers));
  Pipeline pipeline(hledat, maska, vystup, n, settled);
  if (pipeline.start(n) == 0) return false;
  pipeline.write_all();
  return true;
}

}  // namespace linkharvest
