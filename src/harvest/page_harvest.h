// One page of a run: opened through the text layer, its bytes fed to the block scanner a buffer at
// a time, closed whatever happened in it.
#pragma once

#include <string_view>

#include "runtime/search.h"
#include "runtime/text.h"
#include "scan/block_scanner.h"

namespace linkharvest {

// The block size of page reads and of output write-outs.
constexpr int kRunBlockSize = kTextBufferCapacity;

// How a page ended.
enum class PageEnd : std::uint8_t {
  kRead,      // read to its end (or to the point where the thread's status stopped it)
  kNotAPage,  // a directory, FIFO, socket or device named like a page: no failure
  kNoOpen,    // it could not be opened
  kNoRead,    // reading it failed
};

struct PageResult {
  PageEnd end;
  int reason;  // the system's reason for kNoOpen and kNoRead, otherwise 0
};

// Whether the search's current entry is a directory, which is never a page: it need not be opened
// to be passed over.
inline bool is_directory(const SearchRec& hledat) {
  return (static_cast<std::uint32_t>(hledat.attr) & kAttrDirectory) != 0;
}

// Harvests the page `name` through `vstup`: calls emit(value) for each accepted value, in page
// order. Reading stops at the page's end, at a failure, while the thread's status is set (a failed
// write of an earlier value stops the page so), or when keep_going() answers false, asked before
// each buffer. The status is clear on return and `vstup` closed.
template <typename Emit, typename KeepGoing>
PageResult harvest_page(Text& vstup, ScannerState& scanner, const ShortString& name,
                        const ShortString& maska, Emit&& emit, KeepGoing&& keep_going) {
  assign(vstup, name, kRunBlockSize);
  reset(vstup);
  if (take_inoutres() != 0) {
    return {vstup.os_error == kErrorNotAFile ? PageEnd::kNotAPage : PageEnd::kNoOpen,
            vstup.os_error};
  }
  scanner = ScannerState{};
  for (std::string_view block = read_block(vstup); !block.empty() && keep_going();
       block = read_block(vstup)) {
    scan_block(scanner, maska, block.data(), block.size(), emit);
  }
  // close() does nothing while a status is pending, so the status is taken first.
  take_inoutres();
  close(vstup);
  take_inoutres();
  if (vstup.os_error != 0) return {PageEnd::kNoRead, vstup.os_error};
  return {PageEnd::kRead, 0};
}

}  // namespace linkharvest
