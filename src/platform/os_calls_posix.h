// The POSIX calls that the platform files make, gathered in one table so that a test can make any
// of them fail. Only the *_posix.cc files and tests of them include this header.
#pragma once

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <type_traits>

namespace linkharvest {

// Each entry is set by name (designated initializers) in every table that fills it: the system's
// own in os_calls_posix.cc and the tests' failing one.
struct PosixCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  // openat2(2), which the C library may not wrap: ENOSYS where the kernel lacks it.
  int (*openat2)(int dirfd, const char* path, const struct open_how* how, size_t size);
  int (*flock)(int fd, int operation);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  int (*fstatfs)(int fd, struct statfs* st);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buf, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*rename)(const char* oldpath, const char* newpath);
  int (*unlink)(const char* path);
  int (*ftruncate)(int fd, off_t length);
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*close)(int fd);
  // close_range(2), with CLOSE_RANGE_UNSHARE: the calling thread's table made its own first.
  int (*close_range)(unsigned first, unsigned last, int flags);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
};

// The table in use; it starts out holding the system's own calls. Global so that a test can put a
// failing one in its place (faulty_posix_calls.h).
extern PosixCalls posix_calls;
// The system's own calls, for restoring the table.
extern const PosixCalls kSystemPosixCalls;

// Calls `f` again while a signal interrupts it: while it fails (a negative count or status, or a
// null pointer) with EINTR. Returns the result of the last call, errno as that call left it.
template <typename F>
auto retried(F f) {
  for (;;) {
    const auto rc = f();
    bool failed = false;
    if constexpr (std::is_pointer_v<decltype(rc)>) {
      failed = rc == nullptr;
    } else {
      failed = rc < 0;
    }
    if (!failed || errno != EINTR) return rc;
  }
}

}  // namespace linkharvest
