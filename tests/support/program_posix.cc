#include "program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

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

ProgramResult run_program(const Command& command, const std::string& dir) {
  ProgramResult r;
  // Close-on-exec, so that only the descriptors the child makes its own reach the program.
  int err_pipe[2], out_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return r;
  }
  std::vector<std::string> words = command.words;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (command.in_child) command.in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(err_pipe[0]);
    close(out_pipe[0]);
    return r;
  }
  // Both pipes at once, so that a child that fills one is never stuck while the other is read.
  std::thread errors([&] { r.errors = drain(err_pipe[0]); });
  r.output = drain(out_pipe[0]);
  errors.join();
  int wstatus = 0;
  struct rusage usage = {};
  EXPECT_EQ(wait4(pid, &wstatus, 0, &usage), pid);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.peak_memory_kib = usage.ru_maxrss;
  return r;
}

}  // namespace linkharvest
