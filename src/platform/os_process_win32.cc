// Process services on Windows: the raw command line, cut into words here by the console rules;
// the standard output and error handles (messages to a console as its characters); ExitProcess.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "base/command_line.h"
#include "platform/os_process.h"

namespace linkharvest {
namespace {

// The full path of the program's file, however long it is.
std::string module_file_name() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    // A path that filled the buffer may have been cut: try again with more room.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Writes all of `text` to the standard handle `which`: 0, or the system's error code.
int write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  while (!text.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    // No progress and no reason: report it rather than spin.
    if (put == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(put);
  }
  return 0;
}

// Writes `text` to the console `h` as the characters it spells, so that names show as Explorer
// shows them whatever the console's code page. The bytes are in the code page of the "A" calls
// that gave the names (UTF-8 where the manifest's code page holds). False when it cannot be
// written so; the caller writes the bytes instead. Allocates nothing: a message about memory
// comes this way too.
bool write_console(HANDLE h, std::string_view text) {
  wchar_t wide[2048];
  if (text.size() > sizeof wide / sizeof wide[0]) return false;
  const int n = MultiByteToWideChar(GetACP(), 0, text.data(), static_cast<int>(text.size()), wide,
                                    static_cast<int>(sizeof wide / sizeof wide[0]));
  if (n <= 0) return false;
  for (int done = 0; done < n;) {
    DWORD put = 0;
    if (!WriteConsoleW(h, wide + done, static_cast<DWORD>(n - done), &put, nullptr) || put == 0) {
      return done > 0;  // a part was shown: the bytes would show it twice
    }
    done += static_cast<int>(put);
  }
  return true;
}

}  // namespace

std::vector<std::string> os_argument_words(int, char**) {
  // The C run-time's own argv follows other quoting rules; the raw command line is cut here.
  std::vector<std::string> words = split_command_line(GetCommandLineA());
  // The first word, the program's name as it was typed, gives way to the program's full path.
  if (words.empty()) words.emplace_back();
  words[0] = module_file_name();
  return words;
}

int os_write_stdout(std::string_view text) {
  return write_all(STD_OUTPUT_HANDLE, text);
}

bool os_reader_has_gone(int error) {
  // A pipe whose reading end is closed: broken, being closed, or no longer connected (Wine's
  // word for a host pipe whose reader has gone).
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

void os_write_stderr(std::string_view text) {
  // A console shows characters; a file or pipe gets the bytes as they are.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) &&
      write_console(h, text)) {
    return;
  }
  write_all(STD_ERROR_HANDLE, text);
}

int os_processor_count() {
  // The processors of this process's affinity mask, not of the machine.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

void os_exit(int status) {
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace linkharvest
