#include "platform/os_calls_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    .ftruncate = ::ftruncate,
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

PosixCalls posix_calls = kSystemPosixCalls;

}  // namespace linkharvest
