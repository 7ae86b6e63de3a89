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
    system_open, ::flock, ::fstat,   ::ftruncate, ::read,     ::pread,
    ::write,     ::close, ::opendir, ::readdir,   ::closedir,
};

PosixCalls posix_calls = kSystemPosixCalls;

}  // namespace linkharvest
