// Files on POSIX. Share modes are flock(2) locks taken without waiting: an exclusive lock for
// kShareNone, a shared one for kShareRead, so that a refused lock is the sharing violation that
// fails an open. Scripts can hold a file the same way with flock(1).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "platform/os_calls_posix.h"
#include "platform/os_file.h"

namespace linkharvest {
namespace {

OsHandle fail_open(int fd, int reason, int* error) {
  posix_calls.close(fd);
  *error = reason;
  return kUnusedHandle;
}

}  // namespace

namespace {

OsHandle open_file(const char* name, OpenFor mode, std::uint32_t share_mode, std::uint64_t* size,
                   int* error) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it means nothing for a regular file. The
  // output is not truncated here: an existing file is emptied only once the lock is held.
  const int flags =
      O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (mode == OpenFor::kInput ? O_RDONLY : O_WRONLY | O_CREAT);
  int fd;
  do {
    fd = posix_calls.open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return kUnusedHandle;
  }

  struct stat st;
  int rc;
  do {
    rc = posix_calls.fstat(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_open(fd, errno, error);
  const bool regular = S_ISREG(st.st_mode);
  if (size != nullptr) *size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (mode == OpenFor::kInput && !regular) return fail_open(fd, kErrorNotAFile, error);

  const int lock = (share_mode & kShareRead) ? LOCK_SH : LOCK_EX;
  do {
    rc = posix_calls.flock(fd, lock | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_open(fd, errno, error);

  if (mode == OpenFor::kOutput) {
    if (regular) {
      do {
        rc = posix_calls.ftruncate(fd, 0);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return fail_open(fd, errno, error);
    } else {
      // A device or pipe given as the output is written in blocking mode.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  return fd;
}

}  // namespace

OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error) {
  return open_file(name, mode, share_mode, nullptr, error);
}

OsHandle os_open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size,
                       int* error) {
  return open_file(name, OpenFor::kInput, share_mode, size, error);
}

std::ptrdiff_t os_read(OsHandle h, void* buf, std::size_t n, int* error) {
  ssize_t got;
  do {
    got = posix_calls.read(static_cast<int>(h), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) *error = errno;
  return got;
}

std::ptrdiff_t os_read_at(OsHandle h, void* buf, std::size_t n, std::uint64_t offset, int* error) {
  ssize_t got;
  do {
    got = posix_calls.pread(static_cast<int>(h), buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) *error = errno;
  return got;
}

std::ptrdiff_t os_write(OsHandle h, const void* buf, std::size_t n, int* error) {
  ssize_t put;
  do {
    put = posix_calls.write(static_cast<int>(h), buf, n);
  } while (put < 0 && errno == EINTR);
  if (put < 0) {
    *error = errno;
  } else if (put == 0) {
    // No progress and no reason: report it rather than spin.
    *error = EIO;
    put = -1;
  }
  return put;
}

int os_close(OsHandle h) {
  // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
  if (posix_calls.close(static_cast<int>(h)) != 0 && errno != EINTR) return errno;
  return 0;
}

std::string os_error_text(int error) {
  if (error == kErrorNotAFile) return "Not a regular file";
  return std::strerror(error);
}

}  // namespace linkharvest
