#include "temp_dir.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <system_error>

namespace linkharvest {

TempDir::TempDir(const std::string& prefix) {
  char temp[MAX_PATH + 1];
  if (GetTempPathA(sizeof temp, temp) == 0) return;
  const std::string base = temp + prefix + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned n = GetTickCount();; ++n) {
    const std::string dir = base + std::to_string(n);
    if (CreateDirectoryA(dir.c_str(), nullptr)) {
      path_ = dir;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // By the path that Win32 does not rewrite, so that names it would rewrite (a trailing dot or
  // space, a device's name) are removed as the files they name.
  if (!path_.empty()) std::filesystem::remove_all("\\\\?\\" + path_, ignored);
}

}  // namespace linkharvest
