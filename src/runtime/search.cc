/*
 * Wraps the platform's listing in a filtered search. find_first() opens it and find_next()
 * advances it; both clear dos_error, then leave find_match() to skip excluded entries and copy the
 * accepted one into the record. Failures go through fail(), and find_close() ends the search.
 */
#include "runtime/search.h"

namespace linkharvest {

thread_local std::int16_t dos_error = 0;

namespace {

// Records why the platform gave no entry.
void fail(SearchRec& rec, int reason) {
  if (reason == kErrorNoMoreEntries) {
    dos_error = kNoMoreFiles;
    return;
  }
  rec.os_error = reason;
  const auto code = static_cast<std::int16_t>(reason);
  // A reason whose low 16 bits are zero, such as 0x10000, becomes -1, so a failure never reads as
  // success.
  dos_error = code != 0 ? code : std::int16_t{-1};
}

}  // namespace

void find_first(const ShortString& path, std::uint16_t attr, SearchRec& rec) {
  rec = SearchRec{};
  dos_error = 0;
  char pattern[ShortString::kCapacity + 1] = {};
  for (int i = 0; i < path.length(); ++i) pattern[i] = path.at(i + 1);
  // With attr 0x10 the mask is 0x0E: an entry with bit 0x02 is passed over, one with only 0x10 is
  // accepted.
  rec.exclude_attr = static_cast<std::uint16_t>(~attr) & 0x1E;
  int reason = 0;
  rec.find_handle = os_find_first(pattern, &rec.win_find_data, &reason);
  if (rec.find_handle == kNoFindHandle) {
    fail(rec, reason);
    return;
  }
  find_match(rec);
}

void find_match(SearchRec& rec) {
  while ((rec.win_find_data.attributes & static_cast<std::uint32_t>(rec.exclude_attr)) != 0) {
    int reason = 0;
    if (!os_find_next(rec.find_handle, &rec.win_find_data, &reason)) {
      fail(rec, reason);
      return;
    }
  }
  rec.name = from_c_string(rec.win_find_data.file_name);
  rec.whole_name = rec.win_find_data.whole_name;
  rec.size = static_cast<std::int32_t>(rec.win_find_data.size);
  rec.attr = static_cast<std::int32_t>(rec.win_find_data.attributes);
  rec.time = static_cast<std::int32_t>(rec.win_find_data.write_time);
}

void find_next(SearchRec& rec) {
  dos_error = 0;
  int reason = 0;
  if (!os_find_next(rec.find_handle, &rec.win_find_data, &reason)) {
    fail(rec, reason);
    return;
  }
  find_match(rec);
}

void find_close(SearchRec& rec) {
  if (rec.find_handle != kNoFindHandle) os_find_close(rec.find_handle);
  rec.find_handle = kNoFindHandle;
}

}  // namespace linkharvest
