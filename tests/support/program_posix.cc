/*
 * Starts a child with its standard output and error on pipes, reads each pipe on its own thread,
 * and reaps the child. The constructor forks and execs; finish() joins the readers, waits for the
 * child and sets pid_ to -1, after which the destructor has nothing left to do. run_program() is
 * both steps in one call. A ProgramCopy leaves its path empty on failure.
 */
#include "program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace linkharvest {
namespace {

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

}  // namespace

StartedProgram::StartedProgram(const Command& command, const std::string& dir) {
  // Close-on-exec, so that only the descriptors the child makes its own reach the program, and a
  // program started beside this one holds none of its pipes open.
  int err_pipe[2], out_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    close(err_pipe[0]);
    close(err_pipe[1]);
    return;
  }
  // argv points into the strings of this copy, so `words` must not change once argv is filled.
  std::vector<std::string> words = command.words;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 makes copies without close-on-exec, so 1 and 2 outlive the exec while the pipe ends
    // they came from close.
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    if (command.output_reader_gone) {
      int gone[2];
      if (pipe(gone) != 0) _exit(125);
      close(gone[0]);
      dup2(gone[1], 1);
      close(gone[1]);
      signal(SIGPIPE, SIG_DFL);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0);
    // _exit, not exit, so that the child neither flushes its copy of the parent's stdio buffers
    // nor runs its exit handlers.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (command.in_child) command.in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a writing end, the readers would never see end of file.
  close(err_pipe[1]);
  close(out_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(err_pipe[0]);
    close(out_pipe[0]);
    return;
  }
  pid_ = pid;
  // Both pipes at once, so that a child that fills one is never stuck while the other is read.
  errors_reader_ = std::thread([this, fd = err_pipe[0]] { errors_ = drain(fd); });
  output_reader_ = std::thread([this, fd = out_pipe[0]] { output_ = drain(fd); });
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    finish();
  }
}

ProgramResult StartedProgram::finish() {
  ProgramResult r;
  if (pid_ <= 0) return r;
  // Joined first: errors_ and output_ belong to the reader threads until these have ended.
  errors_reader_.join();
  output_reader_.join();
  r.errors = std::move(errors_);
  r.output = std::move(output_);
  int wstatus = 0;
  struct rusage usage = {};
  EXPECT_EQ(wait4(pid_, &wstatus, 0, &usage), pid_);
  // Once reaped, the id may go to another process, which the destructor must not kill.
  pid_ = -1;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.peak_memory_kib = usage.ru_maxrss;
  return r;
}

ProgramResult run_program(const Command& command, const std::string& dir) {
  return StartedProgram(command, dir).finish();
}

ProgramCopy::ProgramCopy(const std::string& program) : dir_("linkharvest-program-") {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path copy = fs::path(dir_.path()) / fs::path(program).filename();
  if (dir_.path().empty() || !fs::copy_file(program, copy, ec) ||
      chmod(dir_.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot copy " << program << " where every user may run it: " << ec.message();
    return;
  }
  path_ = copy.string();
}

void hold_to_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(125);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // With processors 2, 3 and 5 allowed, only 2 stays.
    if (CPU_ISSET(cpu, &set)) {
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(125);
      return;
    }
  }
}

}  // namespace linkharvest
