// Files on Windows: CreateFileA with the share mode asked for, so that an open that conflicts
// with another process's handle fails with a sharing violation.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/os_file.h"

namespace linkharvest {
namespace {

// A read or write moves at most this much per call: the count must fit a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

DWORD clamp_count(std::size_t n) {
  return static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
}

bool is_directory(const char* name) {
  const DWORD a = GetFileAttributesA(name);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error) {
  const bool input = mode == OpenFor::kInput;
  // The handle is inheritable; the program starts no process, so it reaches no other one.
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = (share_mode & kShareRead) ? FILE_SHARE_READ : 0;
  // CREATE_ALWAYS empties an existing file only once the share check let the open through, so a
  // refused open leaves the file as it was.
  HANDLE h = CreateFileA(name, input ? GENERIC_READ : GENERIC_WRITE, share, &security,
                         input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    const DWORD reason = GetLastError();
    // CreateFileA refuses to open a directory for reading; such a name is no page.
    *error = input && is_directory(name) ? kErrorNotAFile : static_cast<int>(reason);
    return kUnusedHandle;
  }
  return reinterpret_cast<OsHandle>(h);
}

OsHandle os_open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size,
                       int* error) {
  const OsHandle h = os_open(name, OpenFor::kInput, share_mode, error);
  LARGE_INTEGER bytes;
  *size = h != kUnusedHandle && GetFileSizeEx(reinterpret_cast<HANDLE>(h), &bytes)
              ? static_cast<std::uint64_t>(bytes.QuadPart)
              : 0;
  return h;
}

std::ptrdiff_t os_read_at(OsHandle h, void* buf, std::size_t n, std::uint64_t offset, int* error) {
  // A synchronous handle reads at the offset the OVERLAPPED record names.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(h), buf, clamp_count(n), &got, &at)) {
    const DWORD reason = GetLastError();
    if (reason == ERROR_HANDLE_EOF) return 0;
    *error = static_cast<int>(reason);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t os_read(OsHandle h, void* buf, std::size_t n, int* error) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(h), buf, clamp_count(n), &got, nullptr)) {
    *error = static_cast<int>(GetLastError());
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t os_write(OsHandle h, const void* buf, std::size_t n, int* error) {
  DWORD put = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(h), buf, clamp_count(n), &put, nullptr)) {
    *error = static_cast<int>(GetLastError());
    return -1;
  }
  if (put == 0) {
    // No progress and no reason: report it rather than spin.
    *error = ERROR_WRITE_FAULT;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(put);
}

int os_close(OsHandle h) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(h))) return static_cast<int>(GetLastError());
  return 0;
}

void os_discard(OsHandle h) {
  // The output was written in place: closing it is all there is to do.
  CloseHandle(reinterpret_cast<HANDLE>(h));
}

std::string os_error_text(int error) {
  // The system's sentence for a file another process holds names no file; the portable one says
  // what it is.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) error = kErrorLocked;
  if (const char* portable = portable_error_text(error)) return portable;
  if (error == kErrorNoMemory) error = ERROR_NOT_ENOUGH_MEMORY;
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  // The system's texts are sentences ending in a full stop and a line end; the message line
  // wants the bare reason, as on other systems.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  if (n > 0 && text[n - 1] == '.') --n;
  if (n == 0) return "Error " + std::to_string(error);
  return std::string(text, n);
}

}  // namespace linkharvest
