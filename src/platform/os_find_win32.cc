// The listing on Windows: FindFirstFileA and FindNextFileA over the pattern, entries in the order
// the system yields them.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include "platform/os_find.h"

namespace linkharvest {
namespace {

void copy_entry(const WIN32_FIND_DATAA& w, FindData* data) {
  *data = FindData{};
  data->attributes = w.dwFileAttributes;
  data->size = (static_cast<std::uint64_t>(w.nFileSizeHigh) << 32) | w.nFileSizeLow;
  data->write_time = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(w.ftLastWriteTime.dwHighDateTime) << 32) |
      w.ftLastWriteTime.dwLowDateTime);
  static_assert(sizeof data->file_name == sizeof w.cFileName);
  std::memcpy(data->file_name, w.cFileName, sizeof data->file_name);
  data->file_name[sizeof data->file_name - 1] = '\0';
}

// The portable code for "nothing (more) to list", the system's own code for anything else.
int reason_of(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return kErrorNoMoreEntries;
  return static_cast<int>(error);
}

}  // namespace

FindHandle os_find_first(const char* pattern, FindData* data, int* error) {
  WIN32_FIND_DATAA w;
  HANDLE h = FindFirstFileA(pattern, &w);
  if (h == INVALID_HANDLE_VALUE) {
    *error = reason_of(GetLastError());
    return kNoFindHandle;
  }
  copy_entry(w, data);
  return reinterpret_cast<FindHandle>(h);
}

bool os_find_next(FindHandle h, FindData* data, int* error) {
  WIN32_FIND_DATAA w;
  if (!FindNextFileA(reinterpret_cast<HANDLE>(h), &w)) {
    *error = reason_of(GetLastError());
    return false;
  }
  copy_entry(w, data);
  return true;
}

void os_find_close(FindHandle h) {
  FindClose(reinterpret_cast<HANDLE>(h));
}

}  // namespace linkharvest
