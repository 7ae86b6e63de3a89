// The platform's listing of the current directory. One implementation per platform
// (os_find_posix.cc, os_find_win32.cc).
#pragma once

#include <cstdint>

namespace linkharvest {

// Attribute bits of an entry.
constexpr std::uint32_t kAttrReadOnly = 0x01;
constexpr std::uint32_t kAttrHidden = 0x02;
constexpr std::uint32_t kAttrSystem = 0x04;
constexpr std::uint32_t kAttrVolumeLabel = 0x08;
constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::uint32_t kAttrArchive = 0x20;

// One entry as the platform describes it.
struct FindData {
  std::uint32_t attributes;  // kAttr* bits
  std::uint64_t size;        // size in bytes, where the listing tells it cheaply
  std::int64_t write_time;   // last-write time in the platform's own form, or 0
  char file_name[260];       // the name without a directory part, zero-terminated
  // The whole name, kept by the platform until the listing is closed, as names longer than
  // file_name holds exist; nullptr where the platform keeps none (file_name is the name).
  const char* whole_name = nullptr;
};

// A listing in progress.
using FindHandle = std::intptr_t;
constexpr FindHandle kNoFindHandle = -1;

// The portable code for a listing with no (further) entry; other failures carry the system's own
// positive code.
constexpr int kErrorNoMoreEntries = -3;

// Starts listing the entries of the current directory whose names match `pattern` and fills
// `*data` with the first. Returns kNoFindHandle with the reason in *error when nothing matches or
// the listing cannot start.
FindHandle os_find_first(const char* pattern, FindData* data, int* error);
// Fills `*data` with the next entry. Returns false with the reason in *error at the end of the
// listing or when reading it fails.
bool os_find_next(FindHandle h, FindData* data, int* error);
// Releases the listing.
void os_find_close(FindHandle h);

}  // namespace linkharvest
