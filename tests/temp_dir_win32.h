// Temporary directories for the tests of the Windows build.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace linkharvest {

// Makes a new, empty directory under the system's temporary directory and returns its path, or
// an empty string when none can be made. A directory left behind by an earlier test process is
// never reused.
inline std::string make_temp_dir(const std::string& prefix) {
  char temp[MAX_PATH + 1];
  if (GetTempPathA(sizeof temp, temp) == 0) return std::string();
  const std::string base = temp + prefix + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned n = GetTickCount();; ++n) {
    const std::string dir = base + std::to_string(n);
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
  }
}

}  // namespace linkharvest
