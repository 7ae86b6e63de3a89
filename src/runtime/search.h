// The directory search that yields the pages: find_first() and find_next() over a SearchRec,
// reporting through the thread's dos_error.
#pragma once

#include <cstdint>

#include "base/short_string.h"
#include "platform/os_find.h"

namespace linkharvest {

// The result of the last find_first() or find_next() of this thread: 0 when an entry was
// delivered, otherwise non-zero (callers only compare it with 0; why the listing failed is the
// SearchRec's os_error). Global as the search's contract, as inoutres is the files'.
extern thread_local std::int16_t dos_error;

// dos_error when nothing matches or no entry is left.
constexpr std::int16_t kNoMoreFiles = 18;

// A search and its current entry.
struct SearchRec {
  // The platform's listing, kNoFindHandle when none is open.
  FindHandle find_handle = kNoFindHandle;
  FindData win_find_data{};       // the platform's record of the latest entry
  std::int32_t exclude_attr = 0;  // attribute bits that make the search pass over an entry
  std::int32_t time = 0;          // the entry's last-write time; nothing reads it
  std::int32_t size = 0;          // the entry's size; nothing reads it
  std::int32_t attr = 0;  // the entry's attribute bits; the run passes over directories by them
  ShortString name;       // the entry's name: its first 255 bytes
  // The entry's whole name, by which it is opened, valid until find_close(); nullptr where name
  // is the whole name.
  const char* whole_name = nullptr;
  int os_error = 0;  // the system's reason when the listing failed, 0 at its normal end
};

// Starts a search of the current directory for `path` (a pattern with * and ?). Entries whose
// attribute bits meet (NOT attr) AND 0x1E are passed over. On success dos_error is 0 and `rec`
// describes the first accepted entry.
void find_first(const ShortString& path, std::uint16_t attr, SearchRec& rec);
// Moves to the next accepted entry; dos_error as for find_first().
void find_next(SearchRec& rec);
// Accepts the current entry or passes over it to the next one that is not excluded.
void find_match(SearchRec& rec);
// Releases the platform's listing.
void find_close(SearchRec& rec);

}  // namespace linkharvest
