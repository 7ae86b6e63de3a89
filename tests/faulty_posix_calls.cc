/*
 * Stands between the program and the operating system: it counts calls, fails a chosen one and
 * passes the rest to kSystemPosixCalls. Constructing a FaultyPosixCalls puts the wrappers in the
 * global posix_calls, and destroying it puts the system's table back. The wrappers are plain
 * function pointers with no object of their own, so they find their settings and leave their
 * findings through one static pointer, guarded by one mutex. A wrapper given a descriptor or
 * listing first looks it up among those opened through the table, then lets the fault strike, and
 * only then makes the real call.
 */
#include "faulty_posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/os_calls_posix.h"

namespace linkharvest {

const char* call_name(Call c) {
  // Indexed by the integer value of Call, so the order here has to follow the enumerators.
  static const char* const kNames[kCallKinds] = {
      "open",  "flock",   "fstat",   "ftruncate", "read",  "write",
      "close", "opendir", "readdir", "closedir",  "pread",
  };
  return kNames[static_cast<int>(c)];
}

// The wrappers reach the table's state through here.
struct FaultyCallsAccess {
  struct Tracked {
    std::string name;
    // Gives the offset at which a failed read or write struck, so that a test can tell how much of
    // a page got through before it.
    std::uint64_t moved = 0;  // bytes read or written so far
  };

  static inline FaultyPosixCalls* active = nullptr;
  // Held across the real call too, so that counting, striking and bookkeeping are one step. It is
  // not recursive: a shorten_read or shorten_write callback runs under it and must not call back
  // into the table.
  static inline std::mutex mutex;
  static inline std::map<int, Tracked> fds;
  static inline std::map<DIR*, std::string> dirs;

  // Counts a call of kind `c` on `name`; true when the fault strikes it.
  static bool strikes(Call c, const std::string& name, std::uint64_t offset) {
    FaultyPosixCalls& t = *active;
    // Counts from 1 and goes on after the hit, so a fault strikes once: with nth = 3 the third
    // call fails, and a retry is number 4 and goes through.
    const int n = ++t.counts_[static_cast<int>(c)];
    // Comes before the hit is recorded, so the struck call itself is not counted among those after
    // it.
    if (t.hit.happened) {
      if (c == Call::kOpen) t.opened_after_hit.push_back(name);
      if (c == Call::kWrite) ++t.writes_after_hit;
    }
    if (c != t.fault.call || n != t.fault.nth) return false;
    t.hit = Hit{true, name, offset};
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

  static int fail(int error) {
    errno = error;
    return -1;
  }

  static int open(const char* path, int flags, mode_t mode) {
    std::lock_guard lock(mutex);
    if (strikes(Call::kOpen, path, 0)) return fail(active->fault.error);
    const int fd = kSystemPosixCalls.open(path, flags, mode);
    // Assigning a new entry sets `moved` back to 0 when the system hands out a number again.
    if (fd >= 0) fds[fd] = Tracked{path};
    return fd;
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

  static int ftruncate(int fd, off_t length) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFtruncate);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFtruncate, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.ftruncate(fd, length);
  }

  static ssize_t read(int fd, void* buf, size_t n) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kRead);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kRead, f->name, f->moved)) return fail(active->fault.error);
    // Records the size before shortening, so that it shows the block the program asked for.
    active->largest_read_asked = std::max(active->largest_read_asked, n);
    // A request for 0 bytes is left alone, since a callback that answers 1 would overrun the
    // buffer.
    if (active->shorten_read && n > 0) n = active->shorten_read(n);
    const ssize_t got = kSystemPosixCalls.read(fd, buf, n);
    if (got > 0) f->moved += static_cast<std::uint64_t>(got);
    return got;
  }

  static ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kPread);
    if (f == nullptr) return fail(EBADF);
    // The caller's own offset is reported, and `moved` stays as it is, because pread does not
    // advance the file position.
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
    // `moved` does not yet include this call: after two full writes of 4096 bytes, a failing third
    // is reported at offset 8192.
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
    // Decided before the entry is erased, as `f` points into the map. The real close follows even
    // when struck, and fail() sets errno last so that close cannot overwrite it.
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
      // A null result also means the end of the listing, so errno is what tells the caller of a
      // failure.
      errno = active->fault.error;
      return nullptr;
    }
    struct dirent* d = kSystemPosixCalls.readdir(dir);
    // Keeps the names given out before a fault, from which a test works out the pages still to be
    // harvested.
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

// Starts with empty maps, so descriptors opened earlier count as misuse if they are used through
// the table. A later object takes over from an earlier one, so only one should be alive at a time.
FaultyPosixCalls::FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  FaultyCallsAccess::active = this;
  FaultyCallsAccess::fds.clear();
  FaultyCallsAccess::dirs.clear();
  posix_calls = PosixCalls{
      FaultyCallsAccess::open,      FaultyCallsAccess::flock,    FaultyCallsAccess::fstat,
      FaultyCallsAccess::ftruncate, FaultyCallsAccess::read,     FaultyCallsAccess::pread,
      FaultyCallsAccess::write,     FaultyCallsAccess::close,    FaultyCallsAccess::opendir,
      FaultyCallsAccess::readdir,   FaultyCallsAccess::closedir,
  };
}

FaultyPosixCalls::~FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  // The system's table returns before `active` is cleared, since a wrapper would dereference the
  // null pointer.
  posix_calls = kSystemPosixCalls;
  FaultyCallsAccess::active = nullptr;
}

// Names both files and listings, one entry for each open handle, so a file opened twice appears
// twice. Empty after a run that closed all it opened.
std::vector<std::string> FaultyPosixCalls::still_open() const {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  std::vector<std::string> names;
  for (const auto& [fd, f] : FaultyCallsAccess::fds) names.push_back(f.name);
  for (const auto& [dir, name] : FaultyCallsAccess::dirs) names.push_back(name);
  return names;
}

}  // namespace linkharvest
