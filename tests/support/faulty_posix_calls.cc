/*
 * Wraps the calls of posix_calls so that a test can fail a chosen one, bend the system's answers
 * and learn which files were opened or left open. The constructor of FaultyPosixCalls installs the
 * wrappers and its destructor puts the system's table back. A typical wrapper takes the one mutex,
 * finds the name its descriptor is tracked under, lets strikes() count the call and decide on the
 * fault, and then calls kSystemPosixCalls on the real files. Opens add to the tracked descriptors
 * and close removes them, keyed by descriptor table as well as number. The hooks before a read or
 * write run ahead of all this, outside the mutex.
 */
#include "faulty_posix_calls.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_calls_posix.h"

namespace linkharvest {

// Every entry of the system's table has its wrapper here and its kind in kPosixCalls: a call
// added to the table without them fails this check.
static_assert(sizeof(PosixCalls) == std::size(kPosixCalls) * sizeof(void (*)()),
              "each POSIX call needs a Call kind in fault.h and a wrapper here");

// The calling thread's descriptor table: 0, the process's, or the thread's own (its id). A thread
// with a table of its own drops it as it ends: whatever the table still tracks then is reported,
// and the kernel closes it.
struct CallsThreadTable {
  // Not copyable: the end of a copy would drop the descriptors of a table its thread still uses.
  CallsThreadTable() = default;
  CallsThreadTable(const CallsThreadTable&) = delete;
  CallsThreadTable& operator=(const CallsThreadTable&) = delete;
  ~CallsThreadTable();
  long id = 0;
};
// Each thread starts with id 0 and so works in the process's table until close_range gives it an
// id.
thread_local CallsThreadTable calls_thread_table;

// The wrappers reach the table's state through here.
struct FaultyCallsAccess {
  // What is known of one open descriptor. The name is the one its open was counted under, and a
  // later rename does not change it.
  struct Tracked {
    std::string name;
    std::uint64_t moved = 0;  // bytes read or written so far
  };

  // The object whose settings and records the wrappers use. They do not test it for null, as they
  // are installed only while it is set; a thread's end can come later and does test it.
  static inline FaultyPosixCalls* active = nullptr;
  // Guards all the state here and the active object's records. It is not recursive, so a hook
  // called under it (before, before_open, after_open, refuse_open, refuse_path, the shorten hooks)
  // must not make a wrapped call or ask still_open(). The system's call runs under it too, so one
  // that waits holds up the other threads.
  static inline std::mutex mutex;
  // A descriptor is a number in one descriptor table: 0, the process's, or a thread's own (by its
  // id) once close_range made it so.
  using Fd = std::pair<long, int>;
  // The same number can stand for two files at once: {0, 5} in the process's table and {4242, 5}
  // in that of thread 4242.
  static inline std::map<Fd, Tracked> fds;
  // Open listings, keyed by their stream. The descriptor inside a stream is not entered in fds.
  static inline std::map<DIR*, std::string> dirs;
  // The threads with a table of their own, by id (the table's too).
  static inline std::map<long, long> own_tables;

  // The calling thread's table (CallsThreadTable).
  static long& table_here();
  // The key of `fd` as the calling thread sees it; the same number asked from a thread with
  // another table gives another key.
  static Fd here(int fd) { return {table_here(), fd}; }

  // Counts a call of kind `c` on `name`; true when the fault strikes it.
  static bool strikes(Call c, const std::string& name, std::uint64_t offset,
                      bool through_proc = false) {
    // The count goes on after the fault has struck, so a fixed fault strikes at most once: with
    // kRead and nth 2, the reads count 1, 2, 3 and only the second matches.
    FaultyPosixCalls& t = *active;
    if (t.before) t.before(c, name);
    const int n = ++t.counts_[static_cast<int>(c)];
    // Looked at before this call's own strike, so the call that fails is not listed as coming
    // after itself. An open is noted here when it is tried, whether or not it then succeeds.
    if (t.hit.happened) {
      if (c == Call::kOpen || c == Call::kOpenat || c == Call::kOpenat2) {
        t.opened_after_hit.push_back(name);
      }
      if (c == Call::kWrite) ++t.writes_after_hit;
    }
    if (c != t.fault.call || n != t.fault.nth) return false;
    // The last two fields start empty: open() fills in both the flags and the path, openat() the
    // path alone.
    t.hit = Hit{true, name, offset, through_proc, 0, {}};
    return true;
  }

  // The tracked descriptor `fd`, or nullptr (recorded as misuse) when it is not open. A call on
  // such a descriptor is refused, so that it cannot touch a file the run does not own.
  static Tracked* tracked(int fd, Call c) {
    // The pointer leads into the map, so it holds until the entry is erased and is to be used only
    // under the mutex.
    auto it = fds.find(here(fd));
    if (it != fds.end()) return &it->second;
    active->misuse.push_back(std::string(call_name(c)) + " on descriptor " + std::to_string(fd));
    return nullptr;
  }

  // The name a call on `path` is counted under: a file reached through /proc by its descriptor
  // is counted under the name it was opened by. /proc/self/fd names the first thread's table (the
  // process's), /proc/thread-self/fd the caller's, /proc/self/task/TID/fd that thread's.
  static constexpr char kProcFd[] = "/proc/self/fd/";
  static constexpr char kThreadFd[] = "/proc/thread-self/fd/";
  static constexpr char kTask[] = "/proc/self/task/";
  // A thread without a table of its own shares the process's, hence 0 for an id not found.
  static long table_of_thread(long tid) {
    auto it = own_tables.find(tid);
    return it != own_tables.end() ? it->second : 0;
  }
  // Whether `path` names a descriptor under /proc: true with it in *fd.
  static bool proc_fd(const char* path, Fd* fd) {
    // With thread 4242 in own_tables, "/proc/self/task/4242/fd/7" gives {4242, 7}; without it, {0,
    // 7}.
    if (path == nullptr) return false;
    const char* number = nullptr;
    long table = 0;
    // sizeof counts the closing null of the prefix, which the path does not have at that place;
    // hence the - 1.
    if (std::strncmp(path, kProcFd, sizeof kProcFd - 1) == 0) {
      number = path + sizeof kProcFd - 1;
    } else if (std::strncmp(path, kThreadFd, sizeof kThreadFd - 1) == 0) {
      number = path + sizeof kThreadFd - 1;
      table = table_here();
    } else if (std::strncmp(path, kTask, sizeof kTask - 1) == 0) {
      char* rest = nullptr;
      const long tid = std::strtol(path + sizeof kTask - 1, &rest, 10);
      // strtol leaves `rest` at the first character after the id, so "/proc/self/task/12/status"
      // stops at "/status" and names no descriptor.
      if (std::strncmp(rest, "/fd/", 4) != 0) return false;
      number = rest + 4;
      table = table_of_thread(tid);
    } else {
      return false;
    }
    *fd = {table, std::atoi(number)};
    return true;
  }
  static bool is_proc_path(const char* path) {
    Fd fd;
    return proc_fd(path, &fd);
  }
  static std::string counted_name(const char* path) {
    Fd fd;
    // The directory "/proc/self/fd" itself lacks the last slash of the prefix and so keeps its own
    // path as its name, by which openat() later knows it.
    if (!proc_fd(path, &fd)) return path;
    auto it = fds.find(fd);
    return it != fds.end() ? it->second.name : path;
  }

  // Fails the way a system call does. The calls that return a pointer set errno themselves and
  // answer nullptr.
  static int fail(int error) {
    errno = error;
    return -1;
  }

  // The order matters: the fault is counted first, so an open that a setting refuses still has its
  // place in the count, and the real open comes last, so a refused one touches no file.
  static int open(const char* path, int flags, mode_t mode) {
    std::lock_guard lock(mutex);
    // O_TMPFILE includes the bit of O_DIRECTORY, so the whole value is compared; testing for any
    // common bit would take a plain open of a directory for an unnamed file.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    // The path of an unnamed file is only the directory it is made in, so such files share one
    // fixed name.
    const std::string name = unnamed ? kUnnamedFile : counted_name(path);
    if (strikes(Call::kOpen, name, 0, is_proc_path(path))) {
      active->hit.open_flags = flags;
      active->hit.path = path;
      return fail(active->fault.error);
    }
    // The answer of a file system without O_TMPFILE. It comes before refuse_new_files, so with
    // both set an unnamed file gets this error.
    if (unnamed && active->refuse_unnamed_files) return fail(EOPNOTSUPP);
    if ((unnamed || (flags & O_CREAT) != 0) && active->refuse_new_files != 0) {
      return fail(active->refuse_new_files);
    }
    // Hides every path below /proc, not just those of descriptors, as if it were not mounted.
    if (active->hide_proc && std::strncmp(path, "/proc/", 6) == 0) return fail(ENOENT);
    if (const int error = refused(name, path)) return fail(error);
    const bool through_proc = is_proc_path(path);
    // Called right before the real open, so that open meets whatever the hook has done to the
    // file.
    if (active->before_open && !unnamed && !through_proc)
      active->before_open(path, static_cast<std::uint64_t>(flags));
    const char* opened = path;
    // Another file is opened in place of the descriptor's, but it is tracked under the name the
    // caller expects.
    if (through_proc && !active->proc_stand_in.empty()) opened = active->proc_stand_in.c_str();
    const int fd = kSystemPosixCalls.open(opened, flags, mode);
    opened_file(fd, name, flags);
    if (fd >= 0 && std::strncmp(path, kTask, sizeof kTask - 1) == 0) {
      active->opened_again.emplace_back(name, std::this_thread::get_id());
    }
    return fd;
  }

  // The error refuse_open answers for an open of `name`, else the one refuse_path answers for
  // its `path`, or 0.
  static int refused(const std::string& name, const std::string& path) {
    // The hook gets one name for each descriptor in the caller's own table, so a file opened twice
    // is there twice. Files in other tables and open listings are left out.
    if (active->refuse_open) {
      std::vector<std::string> open;
      open.reserve(fds.size());
      for (const auto& [n, f] : fds) {
        if (n.first == table_here()) open.push_back(f.name);
      }
      if (const int error = active->refuse_open(name, open)) return error;
    }
    return active->refuse_path ? active->refuse_path(path) : 0;
  }

  // Tracks the descriptor `fd` that an open of `name` gave (none when negative).
  static void opened_file(int fd, const std::string& name, int flags) {
    // A failed open returns before anything here can change its errno.
    if (fd < 0) return;
    // Assigning replaces what an earlier use of the number may have left, so `moved` starts at 0
    // again.
    fds[here(fd)] = Tracked{name};
    active->opened.push_back(name);
    if (active->after_open) active->after_open(name);
    struct stat st {};
    // The system's fstat is called directly, so this look is neither counted nor failed. An O_PATH
    // descriptor is passed over because it does not open the FIFO itself.
    if ((flags & O_PATH) == 0 && kSystemPosixCalls.fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      active->opened_fifos.push_back(name);
    }
  }

  // openat beside /proc/self/fd (or /proc/thread-self/fd) held open names a file by its
  // descriptor, as its path there does.
  static int openat(int dirfd, const char* path, int flags, mode_t mode) {
    std::lock_guard lock(mutex);
    Tracked* dir = tracked(dirfd, Call::kOpenat);
    if (dir == nullptr) return fail(EBADF);
    const bool through_proc = dir->name == "/proc/self/fd" || dir->name == "/proc/thread-self/fd";
    std::string name = path;
    if (through_proc) {
      // Held open as "/proc/self/fd", a path of "7" means {0, 7}; as "/proc/thread-self/fd", it
      // means 7 in the caller's table. If that is not tracked, the call is counted as "7".
      const long table = dir->name == "/proc/self/fd" ? 0 : table_here();
      auto it = fds.find({table, std::atoi(path)});
      if (it != fds.end()) name = it->second.name;
    }
    if (strikes(Call::kOpenat, name, 0, through_proc)) {
      active->hit.path = dir->name + "/" + path;
      return fail(active->fault.error);
    }
    if (const int error = refused(name, dir->name + "/" + path)) return fail(error);
    const int fd = through_proc && !active->proc_stand_in.empty()
                       ? kSystemPosixCalls.open(active->proc_stand_in.c_str(), flags, mode)
                       : kSystemPosixCalls.openat(dirfd, path, flags, mode);
    opened_file(fd, name, flags);
    return fd;
  }

  // Bit 32 does not fit the int flags of open, so only the 64-bit flags of openat2 can carry it.
  static constexpr std::uint64_t kRegularOnly = std::uint64_t{1} << 32;
  static constexpr int kNotRegular = 134;  // EFTYPE

  // The flag honoured as the kernels that have it do: the name resolved as asked but opening
  // nothing (O_PATH), a file of any other kind refused, a regular one opened through /proc.
  static int honour_regular_only(int dirfd, const char* path, const struct open_how& how) {
    // Keeps the caller's resolve rules and O_NOFOLLOW, so this look is refused wherever the asked
    // open would be for those reasons.
    struct open_how look {};
    look.flags = O_PATH | O_CLOEXEC | (how.flags & O_NOFOLLOW);
    look.resolve = how.resolve;
    const int looked = kSystemPosixCalls.openat2(dirfd, path, &look, sizeof look);
    if (looked < 0) return -1;
    struct stat st {};
    int fd = -1;
    if (kSystemPosixCalls.fstat(looked, &st) != 0) {
      fd = -1;
    } else if (!S_ISREG(st.st_mode)) {
      errno = kNotRegular;
    } else {
      // Opening through the descriptor reaches the very file just checked, even if its name has
      // since been given to another. thread-self is needed because `looked` is in the caller's
      // table, which may not be the process's.
      const std::string proc = kThreadFd + std::to_string(looked);
      fd = kSystemPosixCalls.open(proc.c_str(), static_cast<int>(how.flags & ~kRegularOnly), 0);
    }
    // Closing may change errno, and the caller must see why the open failed.
    const int reason = errno;
    kSystemPosixCalls.close(looked);
    errno = reason;
    return fd;
  }

  static int openat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
    std::lock_guard lock(mutex);
    if (strikes(Call::kOpenat2, path, 0)) return fail(active->fault.error);
    if (const int error = refused(path, path)) return fail(error);
    // An empty path names no file to prepare, so the hook is not called for it.
    if (active->before_open && *path != '\0') active->before_open(path, how->flags);
    const bool regular_only = (how->flags & kRegularOnly) != 0;
    int fd = -1;
    // For an open that asks for the flag, kUnknown answers EINVAL, as openat2 does for flags it
    // does not know. kNoOpenat2 fails opens without the flag as well, with the error of a kernel
    // that lacks the call.
    switch (active->regular_flag) {
      case RegularFlag::kKernel:
        fd = kSystemPosixCalls.openat2(dirfd, path, how, size);
        break;
      case RegularFlag::kHonoured:
        fd = regular_only ? honour_regular_only(dirfd, path, *how)
                          : kSystemPosixCalls.openat2(dirfd, path, how, size);
        break;
      case RegularFlag::kUnknown:
        fd = regular_only ? fail(EINVAL) : kSystemPosixCalls.openat2(dirfd, path, how, size);
        break;
      case RegularFlag::kNoOpenat2:
        fd = fail(ENOSYS);
        break;
    }
    // The cast drops bit 32; opened_file() needs only O_PATH from the flags.
    opened_file(fd, path, static_cast<int>(how->flags));
    return fd;
  }

  using AskedBefore =
      std::function<int(const std::string& file, std::uint64_t offset, std::size_t n)>;

  // Asks `ask` (before_read or before_write) outside the lock; the error it answers, or 0.
  static int asked_before(AskedBefore FaultyPosixCalls::*ask, int fd, std::uint64_t offset,
                          std::size_t n) {
    // Copied under the lock, because another thread may close the descriptor and erase its entry
    // once the lock is released.
    std::string name;
    {
      std::lock_guard lock(mutex);
      if (!(active->*ask)) return 0;
      auto it = fds.find(here(fd));
      if (it == fds.end()) return 0;  // the call itself records the misuse
      name = it->second.name;
      if (offset == kMovedSoFar) offset = it->second.moved;
    }
    // With the lock released, the hook may wait for a call made by another thread. An error from
    // it ends the call before strikes(), so that call is not counted.
    return (active->*ask)(name, offset, n);
  }
  // The largest 64-bit value, which no offset can equal as off_t is signed.
  static constexpr std::uint64_t kMovedSoFar = ~std::uint64_t{0};

  // The pattern for calls that only need a descriptor: one not tracked is refused uncounted, the
  // fault is tried under the file's name, and then the system is asked.
  static int fstatfs(int fd, struct statfs* st) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kFstatfs);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kFstatfs, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.fstatfs(fd, st);
  }

  // A link read by its O_PATH descriptor (an empty path), the only way the run reads one.
  static ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(dirfd, Call::kReadlinkat);
    if (f == nullptr) return fail(EBADF);
    // Recorded as misuse, but the call still goes on and is counted.
    if (*path != '\0') active->misuse.push_back(std::string("readlinkat of a name: ") + path);
    if (strikes(Call::kReadlinkat, f->name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.readlinkat(dirfd, path, buf, size);
  }

  // Only paths taken from the current directory are accepted; any other base is refused before it
  // is counted.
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
    // Only a question about writing is refused; one about reading or existence still gets the
    // system's answer.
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
    // With AT_EMPTY_PATH the old path is empty, so the name comes from the descriptor. Otherwise
    // the old path is counted as given, even one under /proc.
    if ((flags & AT_EMPTY_PATH) != 0) {
      Tracked* f = tracked(olddirfd, Call::kLinkat);
      if (f == nullptr) return fail(EBADF);
      name = f->name;
    }
    if (strikes(Call::kLinkat, name, 0)) return fail(active->fault.error);
    return kSystemPosixCalls.linkat(olddirfd, oldpath, newdirfd, newpath, flags);
  }

  // Counted under the old name. A struck rename never reaches the system, so both names stay as
  // they were.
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

  // A call with size 0, which only asks how much room is needed, counts like any other, so asking
  // and then fetching makes two calls.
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
    // Passes kMovedSoFar because the position is known only from the tracked entry, which is
    // looked up under the lock.
    if (const int error = asked_before(&FaultyPosixCalls::before_read, fd, kMovedSoFar, n)) {
      return fail(error);
    }
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kRead);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kRead, f->name, f->moved)) return fail(active->fault.error);
    // Notes the size the caller asked for, before the hook below shortens it. A struck read is not
    // noted.
    active->largest_read_asked = std::max(active->largest_read_asked, n);
    if (active->shorten_read && n > 0) n = active->shorten_read(n);
    const ssize_t got = kSystemPosixCalls.read(fd, buf, n);
    // End of file and errors move nothing. If a read of 100 bytes gives 30, the next one is
    // reported at offset 30.
    if (got > 0) f->moved += static_cast<std::uint64_t>(got);
    return got;
  }

  // The offset comes from the caller, and `moved` stays as it is, since pread does not move the
  // file's position.
  static ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    if (const int error = asked_before(&FaultyPosixCalls::before_read, fd,
                                       static_cast<std::uint64_t>(offset), n)) {
      return fail(error);
    }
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
    if (const int error = asked_before(&FaultyPosixCalls::before_write, fd, kMovedSoFar, n)) {
      return fail(error);
    }
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kWrite);
    if (f == nullptr) return fail(EBADF);
    if (strikes(Call::kWrite, f->name, f->moved)) return fail(active->fault.error);
    active->largest_write_asked = std::max(active->largest_write_asked, n);
    // The caller gets the shortened count and has to write the rest itself: 10 bytes cut to 4
    // leave `moved` at 4, where the next write is reported.
    if (active->shorten_write && n > 0) n = active->shorten_write(n);
    const ssize_t put = kSystemPosixCalls.write(fd, buf, n);
    if (put > 0) f->moved += static_cast<std::uint64_t>(put);
    return put;
  }

  static int close(int fd) {
    std::lock_guard lock(mutex);
    Tracked* f = tracked(fd, Call::kClose);
    if (f == nullptr) return fail(EBADF);
    // Decided before the descriptor is released, while the entry still holds the name. A struck
    // close does release it, so closing it again is recorded as misuse.
    const bool struck = strikes(Call::kClose, f->name, 0);
    // Linux releases the descriptor whatever close reports.
    const int rc = kSystemPosixCalls.close(fd);
    fds.erase(here(fd));
    return struck ? fail(active->fault.error) : rc;
  }

  // Only as the run calls it: the question whether the kernel has the call (an empty range), or
  // a thread's table made its own, emptied from descriptor 3 on.
  static int close_range(unsigned first, unsigned last, int flags) {
    std::lock_guard lock(mutex);
    // A range of just the highest number closes nothing, so its result only tells whether the call
    // exists.
    const bool question = first == ~0U && last == ~0U && flags == 0;
    if (!question && (first != 3 || last != ~0U || flags != CLOSE_RANGE_UNSHARE)) {
      active->misuse.push_back("close_range of another range");
      return fail(EINVAL);
    }
    if (strikes(Call::kCloseRange, kDescriptorTable, 0)) return fail(active->fault.error);
    const int rc = kSystemPosixCalls.close_range(first, last, flags);
    if (question) return rc;
    // A failed call leaves the thread in the table it had, and a thread that already has its own
    // keeps its id.
    if (rc != 0 || table_here() != 0) return rc;
    // The copy holds the process's descriptors below 3 alone, none of them opened by the run.
    table_here() = static_cast<long>(::gettid());
    // Lets any thread resolve a /proc/self/task path to this table. From here on the thread's
    // calls look under its own id, so descriptors tracked for the process are not open to it.
    own_tables[table_here()] = table_here();
    return rc;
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
    // The call that finds the end counts too: where a listing gives four entries, the fifth
    // readdir finds the end. A null result with errno left alone is that end; a struck call sets
    // errno.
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
    // The name is used before the entry holding it is erased on the next line.
    const bool struck = strikes(Call::kClosedir, it->second, 0);
    dirs.erase(it);
    // The listing is released whatever closedir reports.
    const int rc = kSystemPosixCalls.closedir(dir);
    return struck ? fail(active->fault.error) : rc;
  }
};

// Returns a reference so that close_range() can set the id through it.
long& FaultyCallsAccess::table_here() {
  return calls_thread_table.id;
}

CallsThreadTable::~CallsThreadTable() {
  // A thread that shared the process's table leaves its files tracked there, where still_open()
  // finds them.
  if (id == 0) return;
  std::lock_guard lock(FaultyCallsAccess::mutex);
  FaultyCallsAccess::own_tables.erase(id);
  auto& fds = FaultyCallsAccess::fds;
  for (auto it = fds.begin(); it != fds.end();) {
    if (it->first.first != id) {
      ++it;
      continue;
    }
    // The thread may outlive the object; then there is nowhere to record this, but the entries
    // must still go, as the system may give the same thread id out again.
    if (FaultyCallsAccess::active != nullptr) {
      FaultyCallsAccess::active->misuse.push_back("left open as its thread ended: " +
                                                  it->second.name);
    }
    it = fds.erase(it);
  }
}

// Starts with nothing tracked. own_tables is kept, because a thread's table lasts as long as the
// thread and not as long as this object.
FaultyPosixCalls::FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  FaultyCallsAccess::active = this;
  FaultyCallsAccess::fds.clear();
  FaultyCallsAccess::dirs.clear();
  // Designated initializers must stand in the order in which PosixCalls declares its members.
  posix_calls = PosixCalls{
      .open = FaultyCallsAccess::open,
      .openat = FaultyCallsAccess::openat,
      .openat2 = FaultyCallsAccess::openat2,
      .flock = FaultyCallsAccess::flock,
      .fstat = FaultyCallsAccess::fstat,
      .fstatat = FaultyCallsAccess::fstatat,
      .faccessat = FaultyCallsAccess::faccessat,
      .fstatfs = FaultyCallsAccess::fstatfs,
      .readlinkat = FaultyCallsAccess::readlinkat,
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
      .close_range = FaultyCallsAccess::close_range,
      .opendir = FaultyCallsAccess::opendir,
      .readdir = FaultyCallsAccess::readdir,
      .closedir = FaultyCallsAccess::closedir,
  };
}

// Taking the lock lets a wrapper that is already running finish before `active` becomes null.
// Files still tracked are not closed here.
FaultyPosixCalls::~FaultyPosixCalls() {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  posix_calls = kSystemPosixCalls;
  FaultyCallsAccess::active = nullptr;
}

// Covers the tables of all threads, not just the caller's: first the files, by table and number,
// then the listings. A file open twice is named twice.
std::vector<std::string> FaultyPosixCalls::still_open() const {
  std::lock_guard lock(FaultyCallsAccess::mutex);
  std::vector<std::string> names;
  names.reserve(FaultyCallsAccess::fds.size() + FaultyCallsAccess::dirs.size());
  for (const auto& [fd, f] : FaultyCallsAccess::fds) names.push_back(f.name);
  for (const auto& [dir, name] : FaultyCallsAccess::dirs) names.push_back(name);
  return names;
}

}  // namespace linkharvest
