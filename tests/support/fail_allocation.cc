// Loaded into the built program with LD_PRELOAD: fails one memory allocation, the n-th the process
// makes (counting from 1, every thread's in turn), as the system does when memory runs out.
//   LINKHARVEST_FAIL_ALLOCATION=n    the allocation that fails; unset or 0: none
//   LINKHARVEST_ALLOCATIONS_TO=path  at the end of the process, the count of allocations made is
//                                    written there, so that a test knows where to stop
// Only the calls through which the C and C++ libraries take memory are counted and failed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<long> made{0};
std::atomic<long> failing{-1};  // -1: not read yet

long failing_one() {
  long n = failing.load(std::memory_order_relaxed);
  if (n >= 0) return n;
  // getenv and strtol take no memory.
  const char* v = std::getenv("LINKHARVEST_FAIL_ALLOCATION");
  n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  failing.store(n, std::memory_order_relaxed);
  return n;
}

// Counts one allocation; true when it is the one that fails.
bool refused() {
  const long n = made.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != failing_one()) return false;
  errno = ENOMEM;
  return true;
}

struct CountAtExit {
  ~CountAtExit() {
    const char* path = std::getenv("LINKHARVEST_ALLOCATIONS_TO");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", made.load());
    if (n > 0 && write(fd, text, static_cast<std::size_t>(n)) < 0) {
    }
    close(fd);
  }
} count_at_exit;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return refused() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  return refused() ? nullptr : __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  return refused() ? nullptr : __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
  if (refused()) return ENOMEM;
  void* got = __libc_memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *p = got;
  return 0;
}

}  // extern "C"
