#include "extraction/driver.h"

#include <string>

#include "extraction/exit_status.h"
#include "extraction/block_scanner.h"
#include "extraction/search.h"
#include "runtime/text.h"

namespace linkharvest {
namespace {

// The state of a run, process-wide as the run itself is.
ShortString maska;     // the mask: upper case, never empty
Text vystup;           // the output file "vystup.txt"
Text vstup;            // the current page
SearchRec hledat;      // the directory search and its current entry
ScannerState scanner;  // inside-a-tag flag and tag text of the current page
char znak;             // the byte just read from the page

constexpr int kBlockSize = kTextBufferCapacity;

// The attribute bits that make the search deliver every entry.
constexpr std::uint16_t kAllEntries = 63;

void report_failure(const Report& report, const char* what, std::string_view name, int reason) {
  std::string line = "linkharvest: cannot ";
  line += what;
  line += " '";
  line += name;
  line += "': ";
  line += os_error_text(reason);
  report(line);
}

}  // namespace

int run(const ShortString& argument1, const Report& report) {
  maska = argument1.empty() ? ShortString(".") : upcase(argument1);
  int status = kExitSuccess;

  assign(vystup, ShortString(kOutputName), kBlockSize);
  rewrite(vystup);
  if (take_inoutres() != 0) {
    report_failure(report, "create", kOutputName, vystup.os_error);
    return kExitFailure;
  }

  find_first(ShortString(kPagePattern), kAllEntries, hledat);
  file_mode = 0;
  const auto write_link = [](std::string_view link) {
    write_bytes(vystup, link);
    write_line_end(vystup);
  };
  while (dos_error == 0) {
    assign(vstup, hledat.name, kBlockSize);
    reset(vstup);
    if (take_inoutres() != 0) {
      // Directories, FIFOs and devices named like pages are not pages: no failure, no message.
      if (vstup.os_error != kErrorNotAFile) {
        report_failure(report, "open", hledat.name.view(), vstup.os_error);
        status = kExitFailure;
      }
      find_next(hledat);
      continue;
    }

    scanner = ScannerState{};
    for (std::string_view block = read_block(vstup); !block.empty(); block = read_block(vstup)) {
      scan_block(scanner, maska, block.data(), block.size(), write_link);
    }

    // The page is closed whatever happened in it; close() does nothing while a status is pending.
    take_inoutres();
    close(vstup);
    take_inoutres();
    if (vystup.os_error != 0) break;  // reported below, once the output is closed
    if (vstup.os_error != 0) {
      report_failure(report, "read", hledat.name.view(), vstup.os_error);
      status = kExitFailure;
    }
    find_next(hledat);
  }
  if (hledat.os_error != 0) {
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
