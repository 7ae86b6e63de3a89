#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/os_calls_posix.h"
#include "platform/os_process.h"

namespace linkharvest {
namespace {

// Before main() runs, the process is made safe for the run:
// - A process can be started with standard input, output or error closed. A file of the run
//   would then take that descriptor, and a message for standard error would be written into the
//   output. Every closed one is opened on /dev/null: opens take the lowest free descriptor, so
//   once one is above 2 none of them is closed. Where /dev/null cannot be opened (a chroot
//   without /dev), the root folder opened as a path (O_PATH) fills them: nothing can be read or
//   written through it. A closed standard output is remembered: what is printed there is lost,
//   and that is a failure.
// - A write to a pipe or FIFO whose reader has gone fails with EPIPE, and a write past the file
//   size limit (ulimit -f) with EFBIG, each reported like any failed write, instead of ending the
//   process by SIGPIPE or SIGXFSZ without a word.
// Global: a fact of how the process was started, found before main().
bool stdout_was_closed = false;

[[maybe_unused]] const bool process_made_safe = [] {
  stdout_was_closed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } while (fd >= 0 && fd <= STDERR_FILENO);
  if (fd < 0) {
    do {
      fd = ::open("/", O_PATH | O_CLOEXEC);
    } while (fd >= 0 && fd <= STDERR_FILENO);
  }
  if (fd >= 0) ::close(fd);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return true;
}();

}  // namespace

std::vector<std::string> os_argument_words(int argc, char** argv) {
  // The system has split the command line already; the words arrive as they are.
  return std::vector<std::string>(argv, argv + argc);
}

namespace {

// Writes all of `text` to `fd`. Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = retried([&] { return ::write(fd, text.data(), text.size()); });
    if (put < 0) return errno;
    if (put == 0) return EIO;  // no progress and no reason: report it rather than spin
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

int os_write_stdout(std::string_view text) {
  if (stdout_was_closed) return EBADF;
  return write_all(STDOUT_FILENO, text);
}

bool os_reader_has_gone(int error) {
  // SIGPIPE is ignored (above), so the write fails with EPIPE instead.
  return error == EPIPE;
}

void os_write_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

int os_processor_count() {
  // The processors of this process's affinity mask (taskset, cgroup cpusets), not of the machine.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void os_exit(int status) {
  // Called by main() alone, once the run is over. A page reader that the run left inside a read
  // it no longer needed (parallel_harvest.h) may still be there: it touches only the page loop's
  // memory and the system, and ends with the process.
  std::exit(status);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace linkharvest
