#include "faulty_posix_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/os_calls_posix.h"

namespace linkharvest {

// Every entry of the system's table has its wrapper here and its kind in kPosixCalls: a call
// added to the table without them fails this check.
static_assert(sizeof(PosixCalls) == std::size(kPosixCalls) * sizeof(void (*)()),
              "each POSIX call needs a Call kind in fault.h and a wrapper here");

// The wrappers reach the table's state through here.
struct FaultyCallsAccess {
  struct Tracked {
    std::string name;
    std::uint64_t moved = 0;  // bytes read or written so far
  };

  static inline FaultyPosixCalls* active = nullptr;
  static inline std::mutex mutex;
  static inline std::map<int, Tracked> fds;
  static inline std::map<DIR*, std::string> dirs;

  // Counts a call of kind `c` on `name`; true when the fault strikes it.
  static bool strikes(Call c, const std::string& name, std::uint64_t offset,
                      bool through_proc = false) {
    FaultyPosixCalls& t = *active;
    if (t.before) t.before(c, name);
    const int n = ++t.counts_[static_cast<int>(c)];
    if (t.hit.happened) {
      if (c == Call::kOpen) t.opened_after_hit.push_back(name);
      if (c == Call::kWrite) ++t.writes_after_hit;
    }
    if (c != t.fault.call || n != t.fault.nth) return false;
    t.hit = Hit{true, name, offset, through_proc};
    return true;
  }

  // The tracked descriptor `fd`, or nullptr (recorded as misuse) when it is not open. A call on
  // such a descriptor is refused, so that it cannot touch a file the run does not own.
  static Tracked* tracked(int fd, Call c) {
    auto it = fds.find(fd);
    if (it != fds.end()) return &it->second;
    active->misuse.push_back(std::string(call_name(c)) + " on descriptor " + std::to_string(fd));
    return nullptr;
  }

  // The name a call on `path` is counted under: a file reached through /proc by its descriptor
  // is counted under the name it was opened by.
  static constexpr char kProcFd[] = "/proc/self/fd/";
  static bool is_proc_path(const char* path) {
    return path != nullptr && std::strncmp(path, kProcFd, sizeof kProcFd - 1) == 0;
  }
  static std::string counted_name(const char* path) {
    if (!is_proc_path(path)) return path;
    auto it = fds.find(std::atoi(path + sizeof kProcFd - 1));
    return it != fds.end() ? it->second.name : path;
  }

  static int fail(int error) {
    errno = error;
    return -1;
  }

  static int open(const char* path, int flags, mode_t mode) {
    std::lock_guard lock(mutex);
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    const std::string name = unnamed ? kUnnamedFile : counted_name(path);
    if (strikes(Call::kOpen, name, 0, is_proc_path(path))) return fail(active->fault.error);
    if (unnamed && active->refuse_unnamed_files) return fail(EOPNOTSUPP);
    if ((unnamed || (flags & O_CREAT) != 0) && active->refuse_new_files != 0) {
      return fail(active->refuse_new_files);
    }
    const int fd = kSystemPosixCalls.open(path, flags, mode);
    if (fd >= 0) fds[fd] = Tracked{name};
    return fd;
  }

  static int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    std::lock_guard lock(mutex);
    if (dirfd != AT_FDCWD) {
      active->misuse.push_back("fstatat beside a directory descriptor");
      return fail(EBADF);
    }
    if (strikes(Call::kFstatat, counted_name(path), 0, is_proc_path(path))) {
      return fail(active->fault.error);
    }
    return kSystemPosixCalls.fstatat(dirfd, path, st, flags);
  }

  static int faccessat(int dirfd, const char* path, int mode, int flags) {
    std::lock_guard lock(mutex);
    if (dirfd != AT_FDCWD) {
      active->misuse.push_back("faccessat beside a directory descriptor");
      return fail(EBADF);
    }
    if (strikes(Call::kFaccessat, counted_name(path), 0)) return fail(active->fault.error);
    if (active->folder_refuses_writes && (mode & W_OK) != 0) return fail(EACCES);
    return kSystemPosixCalls.faccessat(dirfd, path, mode, flags);
  }

  static int fchmod(int fd, mode_t mode) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFchmod);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFchmod, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fchmod(fd, mode);
  }

  static int fchown(int fd, uid_t owner, gid_t group) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFchown);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFchown, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fchown(fd, owner, group);
  }

  static int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                    int flags) {
    std::lock_guard lock(mutex);
    // The file linked is named by its descriptor, directly or through /proc.
    std::string name = oldpath;
    if ((flags & AT_EMPTY_PATH) != 0) {
      Tracked* f = tracked(olddirfd, Call::kLinkat);
      if (f == nullptr) return fail(EBADF);
      name = f->name;
    }
    if (strikes(Call::kLinkat, name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.linkat(olddirfd, oldpath, newdirfd, newpath, flags);
  }

  static int rename(const char* from, const char* to) {
    std::lock_guard lock(mutex);
    if (strikes(Call::kRename, from, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.rename(from, to);
  }

  static int unlink(const char* path) {
    std::lock_guard lock(mutex);
    if (strikes(Call::kUnlink, path, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.unlink(path);
  }

  static int ftruncate(int fd, off_t length) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFtruncate);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFtruncate, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.ftruncate(fd, length);
  }

  static ssize_t flistxattr(int fd, char* list, size_t size) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFlistxattr);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFlistxattr, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.flistxattr(fd, list, size);
  }

  static ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFgetxattr);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFgetxattr, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fgetxattr(fd, name, value, size);
  }

  static int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFsetxattr);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFsetxattr, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fsetxattr(fd, name, value, size, flags);
  }

  static int flock(int fd, int operation) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFlock);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFlock, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.flock(fd, operation);
  }

  static int fstat(int fd, struct stat* st) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFstat);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFstat, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fstat(fd, st);
  }

  static ssize_t read(int fd, void* buf, size_t n) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kRead);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kRead, f->name, f->moved)) return fail(active->fault.error);
    active->largest_read_asked = std::max(active->largest_read_asked, n);
    if (active->shorten_read && n > 0) n = active->shorten_read(n);
    const ssize_t got = kSystemPosixCalls.read(fd, buf, n);
    if (got > 0) f->moved += static_cast<std::uint64_t>(got);
    return got;
  }

  static ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kPread);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kPread, f->name, static_cast<std::uint64_t>(offset))) {
      return fail(active->fault.error);
    }
    active->largest_read_asked = std::max(active->largest_read_asked, n);
    if (active->shorten_read && n > 0) n = active->shorten_read(n);
    return kSystemPosixCalls.pread(fd, buf, n, offset);
  }

  static ssize_t write(int fd, const void* buf, size_t n) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kWrite);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kWrite, f->name, f->moved)) return fail(active->fault.error);
    active->largest_write_asked = std::max(active->largest_write_asked, n);
    if (active->shorten_write && n > 0) n = active->shorten_write(n);
    const ssize_t put = kSystemPosixCalls.write(fd, buf, n);
    if (put > 0) f->moved += static_cast<std::uint64_t>(put);
    return put;
  }

  static int close(int fd) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kClose);
    if (f == nullptr) return fail(EBADF);
    const bool struck = strikes(Call::kClose, f->name, 0);
    // Linux releases the descriptor whatever close reports.
    const int rc = kSystemPosixCalls.close(fd);
    fds.erase(fd);
    return struck ? fail(active->fault.error) : rc;
  }

  static DIR* opendir(const char* path) {
    std::lock_guard lock(mutex);
    if (strikes(Call::kOpendir, path, 0)) {
      errno = active->fault.error;
      return nullptr;
    }
    DIR* dir = kSystemPosixCalls.opendir(path);
    if (dir != nullptr) dirs[dir] = path;
    return dir;
  }

  static struct dirent* readdir(DIR* dir) {
    std::lock_guard lock(mutex);
    auto it = dirs.find(dir);
    if (it == dirs.end()) {
      active->misuse.push_back("readdir on a listing that is not open");
      errno = EBADF;
      return nullptr;
    }
    if (strikes(Call::kReaddir, it->second, 0)) {
      errno = active->fault.error;
      return nullptr;
    }
    struct dirent* d = kSystemPosixCalls.readdir(dir);
    if (d != nullptr) active->listed.push_back(d->d_name);
    return d;
  }

  static int closedir(DIR* dir) {
    std::lock_guard lock(mutex);
    auto it = dirs.find(dir);
    if (it == dirs.end()) {
      active->misuse.push_back("closedir on a listing that is not open");
      return fail(EBADF);
    }
    const bool struck = strikes(Call::kClosedir, it->second, 0);
    dirs.erase(it);
    // The listing is released whatever closedir reports.
    const int rc = kSystemPosixCalls.closedir(dir);
    return struck ? fail(active->fault.error) : rc;
  }
};

FaultyPosixCalls::FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  FaultyCallsAccess::active = this;
  FaultyCallsAccess::fds.clear();
  FaultyCallsAccess::dirs.clear();
  posix_calls = PosixCalls{
      .open = FaultyCallsAccess::open,
      .flock = FaultyCallsAccess::flock,
      .fstat = FaultyCallsAccess::fstat,
      .fstatat = FaultyCallsAccess::fstatat,
      .faccessat = FaultyCallsAccess::faccessat,
      .fchmod = FaultyCallsAccess::fchmod,
      .fchown = FaultyCallsAccess::fchown,
      .linkat = FaultyCallsAccess::linkat,
      .rename = FaultyCallsAccess::rename,
      .unlink = FaultyCallsAccess::unlink,
      .ftruncate = FaultyCallsAccess::ftruncate,
      .flistxattr = FaultyCallsAccess::flistxattr,
      .fgetxattr = FaultyCallsAccess::fgetxattr,
      .fsetxattr = FaultyCallsAccess::fsetxattr,
      .read = FaultyCallsAccess::read,
      .pread = FaultyCallsAccess::pread,
      .write = FaultyCallsAccess::write,
      .close = FaultyCallsAccess::close,
      .opendir = FaultyCallsAccess::opendir,
      .readdir = FaultyCallsAccess::readdir,
      .closedir = FaultyCallsAccess::closedir,
  };
}

FaultyPosixCalls::~FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  posix_calls = kSystemPosixCalls;
  FaultyCallsAccess::active = nullptr;
}

std::vector<std::string> FaultyPosixCalls::still_open() const {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  std::vector<std::string> names;
  names.reserve(FaultyCallsAccess::fds.size() + FaultyCallsAccess::dirs.size());
  for (const auto& [fd, f] : FaultyCallsAccess::fds) names.push_back(f.name);
  for (const auto& [dir, name] : FaultyCallsAccess::dirs) names.push_back(name);
  return names;
}

}  // namespace linkharvest
