#include "platform/os_calls_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace linkharvest {
namespace {

int system_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

}  // namespace

const PosixCalls kSystemPosixCalls = {
    .open = system_open,
    .flock = ::flock,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .faccessat = ::faccessat,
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
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

PosixCalls posix_calls = kSystemPosixCalls;

}  // namespace linkharvest
