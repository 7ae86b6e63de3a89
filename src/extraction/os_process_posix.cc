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

void os_exit(int status) {
  std::exit(status);
}

}  // namespace linkharvest
