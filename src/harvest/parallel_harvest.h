// The page loop, on the calling thread alone or with worker threads beside it: workers open, read
// and scan pages (and the pieces of a large page) while the calling thread writes their values to
// the output in page order, so that the output and the failures come out exactly as the loop on
// one thread gives them. With no workers it is that loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/short_string.h"
#include "harvest/page_harvest.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace linkharvest {

// The sizes of the loop, each a power of two, tied to the page reader's (kReadBlock, kLookBack):
// - a page of at least kSplitFrom bytes is read in pieces of kPieceSize bytes, each read in one
//   block after the kLookBack bytes before it, so that several threads share one large page;
// - output travels from a page reader to the writer in chunks of kChunkSize bytes, at most
//   kChunksPerSlot of them per page or piece in flight.
constexpr std::uint64_t kPieceSize = kReadBlock;
constexpr std::uint64_t kSplitFrom = 4 * kPieceSize;
constexpr std::size_t kChunkSize = std::size_t{64} << 10;
constexpr int kChunksPerSlot = 4;

constexpr bool is_power_of_two(std::uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}
static_assert(is_power_of_two(kPieceSize) && is_power_of_two(kSplitFrom) &&
                  is_power_of_two(kChunkSize) && is_power_of_two(kReadBlock) &&
                  is_power_of_two(kLookBack),
              "the loop's sizes are powers of two");
static_assert(kPieceSize <= kReadBlock, "a piece and its look-back fit one reader's buffer");
static_assert(kLookBack < kPieceSize, "a piece looks back into the piece before it only");
static_assert(kSplitFrom >= 2 * kPieceSize, "a split page has two pieces at least");

// Told, on the calling thread and in page order, how each page ended.
using PageSettled = std::function<void(const ShortString& name, const PageResult& result)>;

class Pipeline;

// The memory of a page loop, taken before the run starts.
class PageLoop {
 public:
  // Takes the memory for the calling thread's page reader; nullptr when it cannot be had.
  static std::unique_ptr<PageLoop> reserve();
  // Takes the memory for up to `workers` threads that read pages beside the calling thread, as
  // many as memory allows while leaving some for the rest of the run, and as many as the files
  // this process may still open allow, one page open per reader and one split page (none: the
  // loop runs on the calling thread alone). The files are counted here, so it comes after
  // everything the run holds besides its pages is open (the output, the listing), and before
  // harvest().
  void add_workers(int workers);
  ~PageLoop();
  PageLoop(const PageLoop&) = delete;
  PageLoop& operator=(const PageLoop&) = delete;

  // Harvests the pages of the search `hledat`, from its current entry while dos_error is 0, each
  // opened with `pages` (open_page). The
  // calling thread alone uses the search, `vystup` and `settled`: it writes each page's values,
  // each followed by the output's line end, in page order, and then calls settled() for the page;
  // directories are passed over unopened. When a write to `vystup` fails the loop stops at once:
  // settled() is not called for that page and nothing more is written. Memory stays within what
  // reserve() and add_workers() set, whatever the pages hold, and no page fails for want of a
  // descriptor that the other page readers hold: the pages open at once stay within the count
  // that add_workers() took, and an open refused for want of one all the same (a limit lowered
  // since, the system's table full) is tried again as the one reader opens it, holding no other
  // page. Nothing waits for a time: however slow a page, the output or the scheduler, the run
  // gives the loop's result on one thread. Nor does it wait for a read that the loop on one
  // thread never makes (past a page's end, after a failed write): a worker inside such a read
  // when harvest() returns ends on its own once the read returns (wait_for_page_readers()). Once
  // only.
  void harvest(SearchRec& hledat, const ShortString& maska, Text& vystup, const TextSettings& pages,
               const PageSettled& settled);

 private:
  explicit PageLoop(std::shared_ptr<Pipeline> p);
  std::shared_ptr<Pipeline> pipeline_;  // shared with the workers, which may outlive the loop
};

// Waits until every worker of the page loops of this process has ended, those that a loop left
// inside a call on a page (harvest()) among them. For a caller that goes on in the same process
// and takes away what such a call uses (a test's file system); the program never needs it, as
// its process ends.
void wait_for_page_readers();

}  // namespace linkharvest
