#include "harvest/driver.h"

#include <string>

#include "base/quote_name.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "runtime/search.h"
#include "runtime/text.h"

namespace linkharvest {
namespace {

// The state of a run, process-wide as the run itself is. The files are large (their buffers are
// inside them), which is why they live here and not on a stack.
ShortString maska;     // the mask: upper case, never empty
Text vystup;           // the output file "vystup.txt"
Text vstup;            // the current page, when one thread runs
SearchRec hledat;      // the directory search and its current entry
ScannerState scanner;  // inside-a-tag flag and tag text of the current page, when one thread runs

// The attribute bits that make the search deliver every entry.
constexpr std::uint16_t kAllEntries = 63;

void report_failure(const Report& report, const char* what, std::string_view name, int reason) {
  std::string line = "linkharvest: cannot ";
  line += what;
  line += ' ';
  line += quote_name(name);
  line += ": ";
  line += os_error_text(reason);
  report(line);
}

void write_link(std::string_view link) {
  write_bytes(vystup, link);
  write_line_end(vystup);
}

// The page loop on this thread alone.
void harvest_here(const PageSettled& settled) {
  while (dos_error == 0) {
    if (!is_directory(hledat)) {
      const PageResult result =
          harvest_page(vstup, scanner, hledat.name, maska, write_link, [] { return true; });
      if (vystup.os_error != 0) return;  // reported once the output is closed
      settled(hledat.name, result);
    }
    find_next(hledat);
  }
}

}  // namespace

int run(const ShortString& argument1, const Report& report, int threads) {
  maska = argument1.empty() ? ShortString(".") : upcase(argument1);
  int status = kExitSuccess;

  assign(vystup, ShortString(kOutputName), kRunBlockSize);
  rewrite(vystup);
  if (take_inoutres() != 0) {
    report_failure(report, "create", kOutputName, vystup.os_error);
    return kExitFailure;
  }

  find_first(ShortString(kPagePattern), kAllEntries, hledat);
  file_mode = 0;
  const PageSettled settled = [&](const ShortString& name, const PageResult& result) {
    // Directories, FIFOs and devices named like pages are not pages: no failure, no message.
    if (result.end == PageEnd::kNoOpen || result.end == PageEnd::kNoRead) {
      report_failure(report, result.end == PageEnd::kNoOpen ? "open" : "read", name.view(),
                     result.reason);
      status = kExitFailure;
    }
  };
  if (threads <= 1 || !harvest_in_parallel(hledat, maska, vystup, threads, settled)) {
    harvest_here(settled);
  }
  // The listing's failure counts only when the loop reached it, not when a failed write ended it.
  if (vystup.os_error == 0 && hledat.os_error != 0) {
    report_failure(report, "read directory", ".", hledat.os_error);
    status = kExitFailure;
  }
  find_close(hledat);
  file_mode = 2;

  // A failed flush is recorded in vystup.os_error; the status is taken before the close so that
  // the file is closed all the same.
  flush(vystup);
  take_inoutres();
  close(vystup);
  take_inoutres();
  if (vystup.os_error != 0) {
    report_failure(report, "write", kOutputName, vystup.os_error);
    status = kExitFailure;
  }
  return status;
}

}  // namespace linkharvest
