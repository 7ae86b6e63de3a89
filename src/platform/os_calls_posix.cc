/*
 * Binds each entry of the call table to the C library's function, or to a wrapper where that
 * function is variadic or reached by number.
 */
#include "platform/os_calls_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace linkharvest {
namespace {

int system_open(const char* path, int flags, mode_t mode) {
  // The C function is variadic, so its address does not fit the entry's type; `mode` counts only
  // when `flags` can create a file.
  return ::open(path, flags, mode);
}

int system_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

int system_openat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
  // syscall() returns a long, -1 with errno set on failure, so retried() works on it unchanged.
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, how, size));
}

int system_close_range(unsigned first, unsigned last, int flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

}  // namespace

// Entries must follow the struct's declaration order; one left out would be a null pointer.
const PosixCalls kSystemPosixCalls = {
    .open = system_open,
    .openat = system_openat,
    .openat2 = system_openat2,
    .flock = ::flock,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .faccessat = ::faccessat,
    .fstatfs = ::fstatfs,
    .readlinkat = ::readlinkat,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .linkat = ::linkat,
    .rename = ::rename,
    .unlink = ::unlink,
    .ftruncate = ::ftruncate,
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .read = ::read,
    .pread = ::pread,
    .write = ::write,
    .close = ::close,
    .close_range = system_close_range,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

// A copy by value: changing an entry here leaves kSystemPosixCalls intact.
PosixCalls posix_calls = kSystemPosixCalls;

}  // namespace linkharvest
