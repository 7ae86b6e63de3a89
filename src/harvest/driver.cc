#include "harvest/driver.h"

#include <memory>
#include <new>
#include <string>

#include "base/quote_name.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace linkharvest {
namespace {

// The attribute bits that make the search deliver every entry.
constexpr std::uint16_t kAllEntries = 63;

// The settings of the run's files. The output is held without sharing, so that no one reads a
// half-written one and no second run writes into it; the pages share reading, so that a page that
// someone is writing fails to open rather than being read half done. A 0x1A ends a page; every
// line of the output ends in CR LF.
constexpr TextSettings kOutputSettings{2, true, TextLineBreakStyle::kCrLf};
constexpr TextSettings kPageSettings{0, true, TextLineBreakStyle::kCrLf};

// The state of one run. Large (the output's buffer is inside it): it lives on the heap.
struct RunState {
  explicit RunState(const Report& r) : report(r) {}

  ShortString maska;  // the mask: upper case, never empty
  Text vystup;        // the output file "vystup.txt"
  SearchRec hledat;   // the directory search and its current entry
  const Report& report;
  int status = kExitSuccess;
  // The listing failed before it gave any entry, or for want of memory: the run then has no
  // output worth putting in place of the previous one.
  bool listing_lost = false;

  // Reports a failure; the run ends with a failure status.
  void fail(const char* what, std::string_view name, int reason) {
    std::string line = "linkharvest: cannot ";
    line += what;
    line += ' ';
    line += quote_name(name);
    line += ": ";
    line += os_error_text(reason);
    report(line);
    status = kExitFailure;
  }
};

// Creates the output; false, reported, when it cannot be.
bool create_output(RunState& r) {
  assign(r.vystup, ShortString(kOutputName), kOutputSettings, kRunBlockSize);
  rewrite(r.vystup);
  if (take_inoutres() == 0) return true;
  r.fail("create", kOutputName, r.vystup.os_error);
  return false;
}

// Writes out and closes the output. A failed flush is recorded in vystup.os_error; the status is
// taken before the close so that the file is closed all the same.
void close_output(RunState& r) {
  flush(r.vystup);
  take_inoutres();
  close(r.vystup);
  take_inoutres();
  if (r.vystup.os_error != 0) r.fail("write", kOutputName, r.vystup.os_error);
}

void harvest_pages(RunState& r, PageLoop& loop, int workers) {
  find_first(ShortString(kPagePattern), kAllEntries, r.hledat);
  // The search's reason says by itself that the listing failed; dos_error says only whether an
  // entry came, which the loop asks.
  const bool nothing_listed = r.hledat.os_error != 0;
  // The workers' memory is what the listing leaves.
  loop.add_workers(workers);
  loop.harvest(r.hledat, r.maska, r.vystup, kPageSettings,
               [&](const ShortString& name, const PageResult& p) {
                 // Directories, FIFOs and devices named like pages are not pages: no failure, no
                 // message.
                 if (p.end == PageEnd::kNoOpen) r.fail("open", name.view(), p.reason);
                 if (p.end == PageEnd::kNoRead) r.fail("read", name.view(), p.reason);
               });
  // A failed write leaves the thread's status set; it is taken with the output's close.
  // The listing's failure counts only when the loop reached it, not when a failed write ended it.
  if (r.vystup.os_error == 0 && r.hledat.os_error == kErrorNoMemory) {
    // Memory refused to the listing is memory refused to the run, and said alike.
    report_no_memory(r.report);
    r.status = kExitFailure;
    r.listing_lost = true;
  } else if (r.vystup.os_error == 0 && r.hledat.os_error != 0) {
    r.fail("read directory", ".", r.hledat.os_error);
    r.listing_lost = nothing_listed;
  }
  find_close(r.hledat);
}

}  // namespace

void report_no_memory(const Report& report) {
  // The system's text for it differs between platforms and needs no memory of its own here.
  report("linkharvest: cannot run: Cannot allocate memory");
}

int run(const ShortString& argument1, const Report& report, int threads, bool* empty_output) {
  if (empty_output != nullptr) *empty_output = false;
  // The memory that the loop on one thread needs is taken before anything else, so that a run
  // that cannot have it changes nothing.
  std::unique_ptr<RunState> r(new (std::nothrow) RunState(report));
  if (r == nullptr) {
    report_no_memory(report);
    return kExitFailure;
  }
  try {
    std::unique_ptr<PageLoop> loop = PageLoop::reserve();
    if (loop == nullptr) {
      report_no_memory(report);
      return kExitFailure;
    }
    r->maska = argument1.empty() ? ShortString(".") : upcase(argument1);
    if (!create_output(*r)) return r->status;
    // Beside this thread, one worker for each thread asked for, on any number of processors.
    // One fewer from eight processors on was measured against it (other builds running on the
    // machine; three batches of 10 runs, medians): on 8 and 15 cores both were within the noise
    // of each other on 5,606 real pages, 100,000 pages of 2 KB and one page of 1 GiB (the small
    // pages on 8 cores took 269-477 ms with a worker for each processor and 280-290 with one
    // fewer, their fastest runs 256-342 and 268-272), while one fewer on fewer processors made
    // the large page slower (2 cores 121-182 ms then 209-218, 4 cores 64-91 then 73-91).
    harvest_pages(*r, *loop, threads <= 1 ? 0 : threads);
    if (r->listing_lost) {
      discard(r->vystup);
      return r->status;
    }
    close_output(*r);
    if (empty_output != nullptr) *empty_output = r->vystup.os_error == 0 && r->vystup.stored == 0;
    return r->status;
  } catch (const std::bad_alloc&) {
    // Whatever was written is no complete output: the previous one stays.
    take_inoutres();
    find_close(r->hledat);
    discard(r->vystup);
    report_no_memory(report);
    return kExitFailure;
  }
}

}  // namespace linkharvest
