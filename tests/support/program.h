// Runs a built program as a child process, in a directory, and collects what it did. One
// implementation per platform (program_posix.cc: fork and exec; program_win32.cc: CreateProcessA).
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace linkharvest {

struct Command {
  // The program's path and its arguments. On Windows, when `line` is empty, the command line is
  // made from them: the path in double quotes, and each argument that is empty or holds a byte up
  // to 0x20 (none may hold a double quote).
  std::vector<std::string> words{};
  // Windows: the raw command line, taken as it stands. POSIX: unused.
  std::string line{};
  // Standard output is a pipe whose reading end is closed before the program starts, as a
  // `| head -0` leaves it (its output is then lost). On POSIX with SIGPIPE at its default, as a
  // shell hands it on.
  bool output_reader_gone = false;
  // POSIX: runs in the child just before the exec, after its standard descriptors are set (input
  // from /dev/null, output and error into pipes) and it has entered the directory; it may change
  // them, its limits or its signals. Windows: unused.
  std::function<void()> in_child{};
};

struct ProgramResult {
  int status = -1;           // the exit status, or -1 when the program did not exit normally
  int signal = 0;            // POSIX: the signal that ended it, if one did
  std::string errors;        // what it wrote on standard error
  std::string output;        // what it wrote on standard output
  long peak_memory_kib = 0;  // its peak resident set, where the system tells it (POSIX)
};

// Runs `command` with `dir` as its current directory and waits for it to end. A program that
// cannot be started is a test failure, and a result with status -1.
ProgramResult run_program(const Command& command, const std::string& dir);

// POSIX: `command` started as run_program starts it, left running while the test goes on (to
// signal it mid-way, or to run two at once); finish() waits for it. Its output and error are read
// while it runs, so that it never waits on a full pipe. One not finished when this goes is killed
// and waited for. A program that cannot be started is a test failure, pid() -1 and a result with
// status -1.
class StartedProgram {
 public:
  StartedProgram(const Command& command, const std::string& dir);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // The child's process id, until finish() has returned.
  int pid() const { return pid_; }

  // Waits for the program to end and tells what it did; called once.
  ProgramResult finish();

 private:
  int pid_ = -1;
  std::string errors_, output_;
  std::thread errors_reader_, output_reader_;
};

// POSIX: a copy of the program `program` in a new directory under the system's temporary
// directory, which every user may enter, for a test that runs the program as another user: the
// build tree may lie in a folder that only its owner may enter (a home of mode 0700, a folder of
// mktemp -d). Removed with its directory when it goes; path() is empty, after a test failure, where
// it could not be made.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program);
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// POSIX: leaves the calling process the first processor of its affinity set, for Command::in_child;
// exits with status 125 where the system refuses.
void hold_to_one_processor();

}  // namespace linkharvest
