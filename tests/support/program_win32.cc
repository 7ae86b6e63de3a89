/*
 * Runs a command as a child process in a given directory and returns its exit status with what it
 * wrote to standard output and standard error. The command line is taken as given or joined from
 * the words. Both streams go to files in a temporary directory, which are read back after the wait
 * and once the handles are closed. Trouble in the set-up is reported as a test failure, and a
 * result is still returned.
 */
#include "program.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "files.h"
#include "temp_dir.h"

namespace linkharvest {

ProgramResult run_program(const Command& command, const std::string& dir) {
  ProgramResult r;
  std::string line = command.line;  // CreateProcessA may write to it
  if (line.empty()) {
    for (const std::string& w : command.words) {
      // The program's name always quoted, as a shell gives it; an argument only where it must be.
      const bool quoted = line.empty() || w.empty() || std::any_of(w.begin(), w.end(), [](char c) {
                            // The cast keeps bytes from 0x80 up, which are negative where char is
                            // signed, from counting as blanks.
                            return static_cast<unsigned char>(c) <= 0x20;
                          });
      if (!line.empty()) line += ' ';
      line += quoted ? "\"" + w + "\"" : w;
    }
  }
  // The child's output and error go to files, read once it has ended.
  const TempDir streams("linkharvest-streams-");
  if (streams.path().empty()) {
    ADD_FAILURE() << "cannot make a directory for the program's output";
    return r;
  }
  // TRUE makes handles opened with this inheritable; the child gets them only because
  // CreateProcessA is also told to inherit.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const std::string err_path = streams.path() + "\\stderr", out_path = streams.path() + "\\stdout";
  auto create = [&](const std::string& p) {
    return CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE err = create(err_path), out = create(out_path);
  if (command.output_reader_gone) {
    // A pipe whose reading end is closed at once: the program's writes find no reader.
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) {
      ADD_FAILURE() << "cannot make a pipe: " << GetLastError();
      CloseHandle(err);
      CloseHandle(out);
      return r;
    }
    // The reading end is inheritable too: left open until the child starts, it would give the pipe
    // a reader.
    CloseHandle(reader);
    CloseHandle(out);
    out = writer;
  }
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  // With no words the program is null, and CreateProcessA takes it from the start of the line.
  const char* program = command.words.empty() ? nullptr : command.words[0].c_str();
  if (CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si,
                     &pi)) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << (program ? program : "") << ": " << GetLastError();
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  r.errors = read_file(err_path);
  r.output = read_file(out_path);
  return r;
}

}  // namespace linkharvest
