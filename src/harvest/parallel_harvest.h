// The page loop on several threads: workers open, read and scan the pages while the calling thread
// writes their links to the output in page order, so the output and the failures come out exactly
// as the one-thread loop gives them.
#pragma once

#include <functional>

#include "base/short_string.h"
#include "harvest/page_harvest.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace linkharvest {

// Told, on the calling thread and in page order, how each page ended.
using PageSettled = std::function<void(const ShortString& name, const PageResult& result)>;

// Harvests the pages of the search `hledat`, from its current entry while dos_error is 0, on
// `workers` threads. The calling thread alone uses the search, `vystup` and `settled`: it writes
// each page's values, each followed by the line end, in page order, and then calls settled() for
// the page; directories are passed over unopened. When a write to `vystup` fails the loop stops
// at once: settled() is not called for that page, no later page is opened and nothing more is
// written. Memory stays bounded whatever the pages hold: a worker that runs ahead waits once it
// holds a few buffers of output. Returns false, having done nothing, when no thread could be
// started.
bool harvest_in_parallel(SearchRec& hledat, const ShortString& maska, Text& vystup, int workers,
                         const PageSettled& settled);

}  // namespace linkharvest
