// The page loop, on the calling thread alone or with worker threads beside it: workers open, read
// and scan pages (and the pieces of a large page) while the calling thread writes their values to
// the output in page order, so that the output and the failures come out exactly as the loop on
// one thread gives them. With no workers it is that loop.
#pragma once

#include <functional>
#include <memory>

#include "base/short_string.h"
#include "harvest/page_harvest.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace linkharvest {

// Told, on the calling thread and in page order, how each page ended.
using PageSettled = std::function<void(const ShortString& name, const PageResult& result)>;

class Pipeline;

// The memory of a page loop, taken before the run starts.
class PageLoop {
 public:
  // Takes the memory for the calling thread's page reader; nullptr when it cannot be had.
  static std::unique_ptr<PageLoop> reserve();
  // Takes the memory for up to `workers` threads that read pages beside the calling thread, as
  // many as memory allows while leaving some for the rest of the run (none: the loop runs on the
  // calling thread alone). Before harvest().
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
  // reserve() took, whatever the pages hold, and no page fails for want of a descriptor that the
  // other page readers hold. Once only.
  void harvest(SearchRec& hledat, const ShortString& maska, Text& vystup, const TextSettings& pages,
               const PageSettled& settled);

 private:
  explicit PageLoop(std::unique_ptr<Pipeline> p);
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace linkharvest
