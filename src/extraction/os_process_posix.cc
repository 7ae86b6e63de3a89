#include <sched.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "extraction/os_process.h"

namespace linkharvest {

std::vector<std::string> os_argument_words(int argc, char** argv) {
  // The system has split the command line already; the words arrive as they are.
  return std::vector<std::string>(argv, argv + argc);
}

void os_write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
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
  std::exit(status);
}

}  // namespace linkharvest
