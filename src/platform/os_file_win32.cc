// Files on Windows: CreateFile with the share mode asked for, so that an open that conflicts
// with another process's handle fails with a sharing violation.
//
// A page, and the output's name where it is looked at and held, is opened by its literal path:
// "\\?\" and the folder's full path, then the name the listing gave. Without that prefix Win32
// rewrites a name on its way to the file system: it drops trailing dots and spaces ("a.htm."
// opens "a.htm") and takes a device's name with any extension ("nul.html", "con.htm",
// "com1.htm") for the device. Names come with folders from other systems (shares, archives), so
// each is opened as the file system spells it, and whatever the open gives that is no disk file
// is refused unread.
//
// The output's name lies in a folder the run reads and does not own, so the file the name holds
// is never written: the new output is a file of its own in the folder, ".NAME.XXXXXX", hidden and
// temporary, which MoveFileExA moves over the name once all of it is written and closed. A reader
// of the name sees the previous file or the new one, whole; a symbolic or hard link of that name
// is replaced, whatever it points to stays as it was. (ReplaceFileA would keep the old file's
// attributes and security, but it refuses a name that does not exist yet, and under Wine it
// refuses names without a folder and, given full paths, removes the file that a symbolic link of
// the name points to.)
//
// Two runs never write the output together. From its start until the new file has its name, a
// run owns a mutex named after the folder (its volume and file index), and holds the file the
// name holds, when there is one, open without sharing, as the output always was held: another
// program that has it open fails the run as held, and no one opens it while the run lasts. The
// move cannot replace a file that is open, so that handle is closed just before the move: for
// that moment another program can open the previous file, and the move then fails, is reported,
// and the previous file stays. A second run still finds the folder's mutex owned.
//
// Ctrl+C, Ctrl+Break and the console's close mark the new file for deletion (console_event_win32.h)
// and end the process as interrupted; the name keeps its previous file. A process that another
// one ends (TerminateProcess: Task Manager's End task) leaves the new file behind under its
// temporary name, which no page pattern "*.htm*" matches (a digit follows its last dot), so later
// runs pass it over.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/console_event_win32.h"
#include "platform/os_file.h"

namespace linkharvest {
namespace {

// A read or write moves at most this much per call: the count must fit a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

DWORD clamp_count(std::size_t n) {
  return static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
}

// The longest path the system takes, in UTF-16 units with its terminating zero.
constexpr DWORD kMaxLiteralPath = 32768;

// A path that Win32 hands to the file system as it stands (see the top of this file).
struct LiteralPath {
  wchar_t text[kMaxLiteralPath];
};

// Whether `path` starts with `prefix`.
bool starts_with(const wchar_t* path, const wchar_t* prefix) {
  return std::wcsncmp(path, prefix, std::wcslen(prefix)) == 0;
}

// Sets *path to "\\?\", the current folder's full path and `name`, a name of an entry of that
// folder in the code page of the "A" calls that listed it. Returns 0, or the reason no such path
// exists: a name with a folder separator or a colon (a stream of another file) names no entry
// of the folder, a name the code page cannot spell in characters names none either, and a path
// may be longer than the system takes. Such a name is reported, never opened as another file.
DWORD literal_path(const char* name, LiteralPath* path) {
  if (*name == '\0' || std::strpbrk(name, "\\/:") != nullptr) return ERROR_INVALID_NAME;
  wchar_t* const out = path->text;
  // The folder is read past room for the longest prefix, "\\?\UNC", then moved into place.
  constexpr DWORD kRoom = 8;
  wchar_t* const folder = out + kRoom;
  const DWORD n = GetCurrentDirectoryW(kMaxLiteralPath - kRoom, folder);
  if (n == 0) return GetLastError();
  if (n >= kMaxLiteralPath - kRoom) return ERROR_FILENAME_EXCED_RANGE;
  DWORD length = 0;
  if (starts_with(folder, L"\\\\?\\") || starts_with(folder, L"\\\\.\\")) {
    // Already literal; a device path ("\\.\") is rewritten, so it takes the "?".
    std::wmemmove(out, folder, n);
    out[2] = L'?';
    length = n;
  } else if (starts_with(folder, L"\\\\")) {
    // A share, "\\server\share\...": "\\?\UNC\server\share\...".
    std::wmemmove(out + 7, folder + 1, n - 1);
    std::copy_n(L"\\\\?\\UNC", 7, out);
    length = n + 6;
  } else {
    std::wmemmove(out + 4, folder, n);
    std::copy_n(L"\\\\?\\", 4, out);
    length = n + 4;
  }
  if (out[length - 1] != L'\\') out[length++] = L'\\';
  const int put = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, out + length,
                                      static_cast<int>(kMaxLiteralPath - length));
  if (put <= 0) {
    const DWORD reason = GetLastError();
    return reason == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : reason;
  }
  return 0;
}

bool is_directory(const LiteralPath& path) {
  const DWORD a = GetFileAttributesW(path.text);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool valid(HANDLE h) {
  return h != INVALID_HANDLE_VALUE && h != nullptr;
}

// A file as the system knows it, whatever its names.
struct FileId {
  bool known = false;
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};

FileId id_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return FileId{};
  return FileId{true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool same(const FileId& a, const FileId& b) {
  return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
         a.index_low == b.index_low;
}

// The output while it is open. Set before any page is opened and only read while pages are
// opened, on any thread; `guard` orders its open, move, discard and the console handler.
struct Output {
  HANDLE file = INVALID_HANDLE_VALUE;  // the new file, where the bytes go
  HANDLE held = INVALID_HANDLE_VALUE;  // the file the name held, without sharing; or none
  HANDLE run_lock = nullptr;           // the folder's mutex, owned by the thread that opened
  FileId old_id;                       // the file the name held
  FileId new_id;                       // the new file
  char name[256] = {};
  char temp[320] = {};  // the new file's name in the folder
};
Output output;
SRWLOCK guard = SRWLOCK_INIT;
// Set by the console handler once it marked the new file for deletion; guarded by `guard`.
bool abandoned = false;

// Sets o.temp to a fresh ".NAME.XXXXXX": letters and digits only after the last dot, the first
// of them a digit, so that no "*.htm*" pattern matches it, by its name or by its short name.
void choose_temp_name(Output& o) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static unsigned long long state = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  state = state * 6364136223846793005ULL + 1442695040888963407ULL +
          static_cast<unsigned long long>(now.QuadPart) + GetCurrentProcessId();
  char suffix[7];
  unsigned long long bits = state >> 16;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix[i] = kDigits[bits % (i == 0 ? 10 : 62)];
  suffix[6] = '\0';
  std::snprintf(o.temp, sizeof o.temp, ".%s.%s", o.name, suffix);
}

// Owns the mutex of the current folder without waiting; nullptr with the reason when another run
// owns it or the folder cannot be looked at. The mutex is named after the folder's volume and file
// index, whatever name the run reached it by, and global, so that runs in other sessions (another
// user's, a service's) meet it too; one that another user's run made and this user may not open
// counts as owned.
HANDLE lock_folder(int* error) {
  HANDLE folder =
      CreateFileA(".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!valid(folder)) {
    *error = static_cast<int>(GetLastError());
    return nullptr;
  }
  const FileId id = id_of(folder);
  CloseHandle(folder);
  char name[96];
  // A volume serial of 0 is none: Wine gives it to every file system it has no drive for (each
  // tmpfs, say), and their roots share one file index, so two such folders would share a mutex.
  if (id.known && id.volume != 0 && (id.index_high | id.index_low) != 0) {
    std::snprintf(name, sizeof name, "Global\\linkharvest-%08lx-%08lx%08lx", id.volume,
                  id.index_high, id.index_low);
  } else {
    // A file system that gives no file index (some network shares) or no serial: the folder's full
    // path, letters folded as the system folds them in names, hashed (FNV-1a).
    char path[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(".", sizeof path, path, nullptr);
    if (n == 0 || n >= sizeof path) {
      *error = n == 0 ? static_cast<int>(GetLastError()) : ERROR_FILENAME_EXCED_RANGE;
      return nullptr;
    }
    CharUpperBuffA(path, n);
    unsigned long long hash = 14695981039346656037ULL;
    for (DWORD i = 0; i < n; ++i)
      hash = (hash ^ static_cast<unsigned char>(path[i])) * 1099511628211ULL;
    std::snprintf(name, sizeof name, "Global\\linkharvest-path-%016llx", hash);
  }
  HANDLE m = CreateMutexA(nullptr, FALSE, name);
  if (m == nullptr) {
    // ERROR_INVALID_HANDLE: the name is another kind of object's (an event, a semaphore), which
    // keeps runs out of the folder as surely as a mutex that another run owns.
    const DWORD reason = GetLastError();
    *error = reason == ERROR_ACCESS_DENIED || reason == ERROR_INVALID_HANDLE
                 ? kErrorLocked
                 : static_cast<int>(reason);
    return nullptr;
  }
  // A run that ended without giving the mutex back left it abandoned: it is free.
  const DWORD waited = WaitForSingleObject(m, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(m);
    *error = kErrorLocked;
    return nullptr;
  }
  return m;
}

void close_quietly(HANDLE& h) {
  if (valid(h)) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// Lets go of the old file and the folder's mutex; the caller holds `guard`.
void let_go(Output& o) {
  close_quietly(o.held);
  if (o.run_lock != nullptr) {
    ReleaseMutex(o.run_lock);
    CloseHandle(o.run_lock);
  }
  o = Output{};
}

// Drops the output: the name keeps its previous file or stays absent.
void release(Output& o) {
  AcquireSRWLockExclusive(&guard);
  if (valid(o.file)) {
    close_quietly(o.file);
    DeleteFileA(o.temp);
  }
  let_go(o);
  ReleaseSRWLockExclusive(&guard);
}

OsHandle refuse(Output& o, int reason, int* error) {
  release(o);
  *error = reason;
  return kUnusedHandle;
}

// The handler of every console event: the run ends as interrupted, with the status the system's
// own handler gives (Wine's gives another), without the new output. TerminateProcess rather than
// ExitProcess: nothing is left to flush, and the other threads, stopped wherever they are, hold
// no lock that the end of the process would then wait for.
BOOL WINAPI end_on_console_event(DWORD) {
  drop_output_on_console_event();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

OsHandle open_output(const char* name, int* error) {
  Output o;
  if (std::strlen(name) >= sizeof o.name) return refuse(o, ERROR_FILENAME_EXCED_RANGE, error);
  std::strcpy(o.name, name);
  o.run_lock = lock_folder(error);
  if (o.run_lock == nullptr) return refuse(o, *error, error);

  // The name's own entry is held, by its literal path: a link is not followed (where the system
  // can open a link itself), and the file is opened for nothing but the hold.
  LiteralPath path;
  if (const DWORD reason = literal_path(name, &path); reason != 0) {
    return refuse(o, static_cast<int>(reason), error);
  }
  o.held = CreateFileW(path.text, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (valid(o.held)) {
    // Only a disk file is replaced.
    const DWORD type = GetFileType(o.held);
    if (type != FILE_TYPE_DISK) {
      return refuse(o, type == FILE_TYPE_CHAR ? kErrorCharDevice : kErrorNotAFile, error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(o.held, &info)) {
      return refuse(o, static_cast<int>(GetLastError()), error);
    }
    // A read-only file is not to be replaced, as it was not to be emptied.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return refuse(o, ERROR_ACCESS_DENIED, error);
    }
    o.old_id = FileId{true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  } else {
    // A directory of that name (a junction or a link to one among them) refuses the open as it
    // refuses the move: it is never replaced.
    const DWORD reason = GetLastError();
    if (reason != ERROR_FILE_NOT_FOUND) return refuse(o, static_cast<int>(reason), error);
  }

  // The handler is set before the new file exists, and the file is made under the guard, so
  // that an event in between finds it or finds nothing to drop.
  static const bool handler_set = SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
  (void)handler_set;
  // The handle is inheritable; the program starts no process, so it reaches no other one.
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  AcquireSRWLockExclusive(&guard);
  DWORD reason = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    choose_temp_name(o);
    // DELETE lets the console handler mark the file for deletion through this handle.
    o.file = CreateFileA(o.temp, GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (valid(o.file)) break;
    reason = GetLastError();
    if (reason != ERROR_FILE_EXISTS) break;
  }
  if (valid(o.file)) {
    o.new_id = id_of(o.file);
    output = o;
    abandoned = false;
  }
  ReleaseSRWLockExclusive(&guard);
  if (!valid(o.file)) {
    o.file = INVALID_HANDLE_VALUE;
    return refuse(o, static_cast<int>(reason), error);
  }
  return reinterpret_cast<OsHandle>(o.file);
}

// How long, in all, the move of the new output over the name is tried again while another
// program has the old file open. Indexers, virus scanners and previewers open a file that
// changed for a moment (for its attributes alone, which the hold does not keep out, or in the
// moment between the hold's end and the move); a second outlasts such a look by far, and is
// short enough that a file held for real fails the run soon. The pauses double from the first.
constexpr DWORD kMoveRetryMs = 1000;
constexpr DWORD kMoveFirstPauseMs = 10;

// Moves `from` over `to`: 0, or the system's reason. A move that another program's handle
// refuses (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION) is tried again for kMoveRetryMs in
// all; this is the run's one wait that counts time, as what it waits for is another program's.
DWORD move_over(const char* from, const char* to) {
  DWORD waited = 0;
  for (DWORD pause = kMoveFirstPauseMs;; pause *= 2) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD reason = GetLastError();
    if ((reason != ERROR_ACCESS_DENIED && reason != ERROR_SHARING_VIOLATION) ||
        waited >= kMoveRetryMs) {
      return reason;
    }
    const DWORD step = pause < kMoveRetryMs - waited ? pause : kMoveRetryMs - waited;
    Sleep(step);
    waited += step;
  }
}

// Puts the new output in place of the name, or leaves the name as it was with the reason. A
// console event meanwhile waits for `guard`, so that the new file is in place or gone when the
// process ends.
int install(Output& o) {
  AcquireSRWLockExclusive(&guard);
  int reason = abandoned ? ERROR_OPERATION_ABORTED : 0;
  // The new file takes plain attributes before it takes the name.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (reason == 0 && !SetFileInformationByHandle(o.file, FileBasicInfo, &basic, sizeof basic)) {
    reason = static_cast<int>(GetLastError());
  }
  // Closed before it takes the name: a close that fails may have lost bytes.
  if (!CloseHandle(o.file) && reason == 0) reason = static_cast<int>(GetLastError());
  o.file = INVALID_HANDLE_VALUE;
  // An open file cannot be replaced, so the hold ends here, just before the move.
  close_quietly(o.held);
  if (reason == 0) reason = static_cast<int>(move_over(o.temp, o.name));
  if (reason != 0) DeleteFileA(o.temp);
  let_go(o);
  ReleaseSRWLockExclusive(&guard);
  return reason;
}

// Whether the page at `path`, which a sharing violation kept from being opened, is the output.
// Opened for its attributes alone, it meets no share mode.
bool is_output(const LiteralPath& path) {
  if (!valid(output.file)) return false;
  HANDLE h = CreateFileW(path.text, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!valid(h)) return false;
  const FileId id = id_of(h);
  CloseHandle(h);
  return same(id, output.old_id) || same(id, output.new_id);
}

}  // namespace

void drop_output_on_console_event() {
  AcquireSRWLockExclusive(&guard);
  if (valid(output.file) && !abandoned) {
    // The file goes when its last handle does, at the end of the process at the latest; a
    // thread writing it meanwhile is not disturbed.
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(output.file, FileDispositionInfo, &gone, sizeof gone);
    abandoned = true;
  }
  ReleaseSRWLockExclusive(&guard);
}

OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error) {
  if (mode == OpenFor::kOutput) return open_output(name, error);
  // The handle is inheritable; the program starts no process, so it reaches no other one.
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = (share_mode & kShareRead) ? FILE_SHARE_READ : 0;
  LiteralPath path;
  if (const DWORD reason = literal_path(name, &path); reason != 0) {
    *error = static_cast<int>(reason);
    return kUnusedHandle;
  }
  HANDLE h = CreateFileW(path.text, GENERIC_READ, share, &security, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!valid(h)) {
    const DWORD reason = GetLastError();
    // CreateFile refuses to open a directory for reading; such a name is no page. The output
    // is held without sharing, so a second name of it fails as shared.
    if (is_directory(path)) {
      *error = kErrorNotAFile;
    } else if (reason == ERROR_SHARING_VIOLATION && is_output(path)) {
      *error = kErrorIsOutput;
    } else {
      *error = static_cast<int>(reason);
    }
    return kUnusedHandle;
  }
  // A device, a pipe or whatever else the name reached is no page, and is never read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = kErrorNotAFile;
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

int os_install(OsHandle h) {
  if (!valid(output.file) || h != reinterpret_cast<OsHandle>(output.file)) {
    return ERROR_INVALID_HANDLE;
  }
  return install(output);
}

void os_discard(OsHandle h) {
  if (valid(output.file) && h == reinterpret_cast<OsHandle>(output.file)) {
    release(output);
    return;
  }
  CloseHandle(reinterpret_cast<HANDLE>(h));
}

// Every thread reaches every handle of the process: a page is never opened again.
OsPagePlace os_page_place(OsHandle h) {
  OsPagePlace place;
  place.handle = h;
  return place;
}

bool os_reaches(const OsPagePlace&) {
  return true;
}

OsHandle os_open_again(const OsPagePlace&, int* error) {
  *error = ERROR_NOT_SUPPORTED;
  return kUnusedHandle;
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
