// Files on POSIX. Share modes are flock(2) locks taken without waiting: an exclusive lock for
// kShareNone, a shared one for kShareRead, so that a refused lock is the sharing violation that
// fails an open. Scripts can hold a file the same way with flock(1).
//
// The output's name lies in a folder the run reads and does not own, so the name is never
// followed and the file it holds is never written: the new output is a file of its own in the
// folder, given the name by rename(2) once all of it is written. A reader of the name sees the
// previous file or the new one, whole; a link named so is replaced, whatever it points to stays
// as it was. The new file is an unnamed O_TMPFILE file where the file system has them, so that
// nothing is left behind however the process ends, and /proc can name it at the end; elsewhere
// it is named ".NAME.XXXXXX" (no page name matches it) and removed when a signal ends the process.
// The old file's mode, owner and extended attributes are given to the new one after its last
// write (a write clears set-ID bits), as far as the file system and the process allow: they are
// never a reason to fail. The new file starts with no more than the old file's owner bits, so that
// nobody reads the new output whom the old one kept out, and ends no wider than the old file: an
// old file with a name elsewhere gives nothing of its own, an ACL it lacks is removed, and an ACL
// that cannot be copied clears the group's and everybody else's bits.
//
// Only a folder that refuses new files has the old file written in place, and only once the run
// writes: a failure before that leaves it as it was.
//
// A name is opened only once a look through an O_PATH descriptor (which opens nothing) has shown
// what it is; the file is then opened through /proc/self/fd (only where that is a procfs), which
// reaches exactly the file looked at, checked after the open: a name swapped for a FIFO or a
// device meanwhile is never opened, so no FIFO's writer is let through and no device sees an open.
// Without /proc the name is opened again, following no link at its end, and the file checked
// after the open: there a FIFO renamed into its place in between can still see an open (never a
// read or write). Where the kernel has openat2 with the flag that opens regular files only, a page
// is that one call instead, with neither look nor reopen.
//
// A worker thread may have a descriptor table of its own (os_own_descriptor_table()). It reopens
// through /proc/thread-self/fd, which names its own table (/proc/self/fd names the first
// thread's), and never by name: where that fails the page goes back to the thread that writes the
// output. Another thread reaches a page it holds by opening that very file again through the
// holder's /proc/self/task/TID/fd (os_open_again()), never by name.
//
// Two runs never write the output together: a run holds the folder itself and the file the
// name holds (when it is one) with exclusive locks from its start until the new file has its
// name. The folder's lock settles runs that find no file to lock, or find a file that another run
// is just replacing; the file's lock is the one that `flock NAME ...` scripts take.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/quote_name.h"
#include "base/sanitizer.h"
#include "platform/os_calls_posix.h"
#include "platform/os_descriptors.h"
#include "platform/os_file.h"
#include "platform/os_process.h"

namespace linkharvest {
namespace {

// Whether pages are opened by the older route alone (the O_PATH look and the open through /proc),
// even where the kernel offers the page open in one call: true only in the build the benchmarks
// make to time that route (CMake's LINKHARVEST_OLDER_PAGE_OPEN), never in a user's build.
#if defined(LINKHARVEST_OLDER_PAGE_OPEN)
constexpr bool kOlderPageOpenOnly = true;
#else
constexpr bool kOlderPageOpenOnly = false;
#endif

// A file as the system knows it, whatever its names.
struct FileId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

FileId id_of(const struct stat& st) {
  return FileId{true, st.st_dev, st.st_ino};
}

bool is(const FileId& id, const struct stat& st) {
  return id.known && id.dev == st.st_dev && id.ino == st.st_ino;
}

// The output while it is open. Set before any page is opened and only read while pages are
// opened, on any thread.
struct Output {
  int fd = -1;            // where the bytes go: the new file, or the named file written in place
  int old_fd = -1;        // the regular file the name held, locked; -1 when there was none
  int folder_fd = -1;     // the folder, locked; -1 where it cannot be opened for reading
  bool in_place = false;  // fd is the named FIFO or regular file itself
  bool unnamed = false;   // fd is an O_TMPFILE file, nameless until it is installed
  bool has_old = false;   // old_st describes the file the new one replaces
  // The old file had no other name when it was locked: its owner, set-ID bits and extended
  // attributes are the new file's too. A file with a name elsewhere is another's as well.
  bool old_alone = false;
  // In place: the named regular file still holds its previous bytes, emptied only at the first
  // write or at the install, so that a run that fails before leaves it as it was.
  bool to_empty = false;
  int refusal = 0;  // in place: the folder's refusal of a new file, the reason when it turns out
                    // that the named file is no longer the folder's alone
  mode_t new_file_bits = 0666;  // the permission bits a new file of the process gets (the umask's)
  const char* name = nullptr;
  struct stat old_st {};  // the file the new one replaces, as the look found it
  struct stat new_st {};  // the new file as it was made
  FileId old_id;          // the file the name held
  FileId new_id;          // the file the bytes go to
};
// Global: the process has one output, and a page opened on any thread is checked against it.
Output output;

// How files named by their descriptor are reached in this run, chosen by choose_routes() when
// the output is opened, before any page: read only afterwards, but for the two flags that a page's
// open turns off when the kernel proves to lack what they ask.
struct Routes {
  // Pages are opened by one openat2 that opens nothing but a regular file (kOpenRegular).
  std::atomic<bool> regular_only{false};
  // A look refuses magic links (openat2 with RESOLVE_NO_MAGICLINKS).
  std::atomic<bool> looks_refuse_magic{false};
  // /proc/self/fd is a procfs: only then does a name under it reach the descriptor's own file.
  bool proc = false;
  // /proc/self/fd, held open for the run where enough descriptors stay free, so that a reopen
  // is openat(proc_dir, "N") without a walk of /proc, self and fd; -1 otherwise. It names the
  // process's descriptor table, which every thread of the run shares: a thread with a table of
  // its own names its files under /proc/thread-self/fd (ThreadTable).
  int proc_dir = -1;
  // /proc/thread-self/fd is a procfs too, and the kernel has close_range: a thread may then
  // have a table of its own (os_own_descriptor_table()).
  bool own_tables = false;
};
Routes routes;

// The descriptor table of one thread: the process's, or one of its own
// (os_own_descriptor_table()). Each thread's own.
// Nothing to destroy: a thread_local with a destructor is registered with memory, which a thread
// may not be given (its own table ends with it, and os_drop_thread_files() empties it before).
struct ThreadTable {
  bool own = false;     // the thread has a table of its own
  std::int64_t id = 0;  // 0: the process's; otherwise the thread's id
  // /proc/thread-self/fd, held open in an own table so that a reopen is openat(proc_dir, "N");
  // -1: the path is named instead.
  int proc_dir = -1;
};
thread_local ThreadTable thread_table;

// The least RLIMIT_NOFILE at which a thread takes a table of its own: it holds at most a page being
// opened (the look and the reopen), its /proc/thread-self/fd, and a split page opened again, beside
// standard input, output and error; the rest is margin.
constexpr rlim_t kOwnTableLeast = 32;

// The bit of open_how.flags that asks openat2 to open a regular file and nothing else; a kernel
// that does not know it refuses it (EINVAL), as it refuses any bit it does not know.
constexpr std::uint64_t kOpenRegular = std::uint64_t{1} << 32;
// What such an openat2 answers for anything but a regular file (EFTYPE, which the C library may
// not name).
constexpr int kNotRegular = 134;
// Whether an openat2 that failed with `reason` shows that the kernel lacks the call or the flags
// it was given.
bool lacks_openat2(int reason) {
  return reason == ENOSYS || reason == EINVAL;
}

// The free descriptors that must stay beside /proc/self/fd held open: two for each reader of
// pages (the look and the reopen), eight readers at most, the listing, the split page and a
// margin. With fewer, the reopen names the path instead, so that no reader of pages is lost.
constexpr int kFreeBesideProcDir = 32;

void close_routes() {
  if (routes.proc_dir >= 0) posix_calls.close(routes.proc_dir);
  routes.proc_dir = -1;
  routes.proc = false;
  routes.own_tables = false;
  routes.regular_only.store(false, std::memory_order_relaxed);
  routes.looks_refuse_magic.store(false, std::memory_order_relaxed);
}

// The folder `path` of procfs, opened; -1 where it cannot be opened or is no procfs.
int open_procfs_dir(const char* path) {
  const int dir =
      retried([&] { return posix_calls.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir < 0) return -1;
  struct statfs fs {};
  if (retried([&] { return posix_calls.fstatfs(dir, &fs); }) == 0 &&
      fs.f_type == PROC_SUPER_MAGIC) {
    return dir;
  }
  posix_calls.close(dir);
  return -1;
}

// Chooses the routes of this run: asks openat2 what it knows, and looks once at what
// /proc/self/fd and /proc/thread-self/fd are.
void choose_routes() {
  close_routes();
  // The flags are checked before the name is looked up: an empty name meets ENOENT where they
  // are known, EINVAL where they are not, ENOSYS where the call is missing; nothing is opened.
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | kOpenRegular;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int probe = retried([&] { return posix_calls.openat2(AT_FDCWD, "", &how, sizeof how); });
  const int reason = errno;
  if (probe >= 0) posix_calls.close(probe);
  routes.regular_only.store(!kOlderPageOpenOnly && probe < 0 && !lacks_openat2(reason),
                            std::memory_order_relaxed);
  routes.looks_refuse_magic.store(probe < 0 && reason != ENOSYS, std::memory_order_relaxed);

  // A /proc that is no procfs (a folder of links in a chroot) names whatever its maker chose.
  const int dir = open_procfs_dir("/proc/self/fd");
  if (dir < 0) return;
  routes.proc = true;
  if (os_free_descriptors(kFreeBesideProcDir) >= kFreeBesideProcDir) {
    routes.proc_dir = dir;
  } else {
    posix_calls.close(dir);
  }
  const int thread_dir = open_procfs_dir("/proc/thread-self/fd");
  if (thread_dir < 0) return;
  posix_calls.close(thread_dir);
  // An empty range closes nothing: the answer tells only whether the kernel has the call (5.9 on,
  // with CLOSE_RANGE_UNSHARE).
  routes.own_tables = posix_calls.close_range(~0U, ~0U, 0) == 0;
}

// Returned by reopen_through_proc() when /proc cannot reopen the file here.
constexpr int kNoReopen = -2;

void proc_path(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor `fd`, just opened, when it holds the file `st` describes; otherwise it is closed
// and -1 returned with the reason in *error (`mismatch` when it holds another file).
int checked_open(int fd, const struct stat& st, int mismatch, int* error) {
  struct stat now;
  if (retried([&] { return posix_calls.fstat(fd, &now); }) != 0) {
    *error = errno;
  } else if (!same_file(now, st)) {
    *error = mismatch;
  } else {
    return fd;
  }
  posix_calls.close(fd);
  return -1;
}

// Opens with `flags`, through /proc, the file that the O_PATH descriptor `looked` holds: by its
// number in the calling thread's table (/proc/self/fd, or /proc/thread-self/fd in a table of the
// thread's own), beside the folder held open for it where there is one. Returns the descriptor,
// or -1 with the reason in errno.
int open_by_descriptor(int looked, int flags) {
  const bool own = thread_table.own;
  const int dir = own ? thread_table.proc_dir : routes.proc_dir;
  char name[48];
  if (dir >= 0) {
    std::snprintf(name, sizeof name, "%d", looked);
    return retried([&] { return posix_calls.openat(dir, name, flags, 0); });
  }
  std::snprintf(name, sizeof name, own ? "/proc/thread-self/fd/%d" : "/proc/self/fd/%d", looked);
  return retried([&] { return posix_calls.open(name, flags, 0); });
}

// Opens with `flags`, through /proc, the file that the O_PATH descriptor `looked` holds, as `st`
// describes it, checked after the open to be that file; leaves `looked` open. Returns the
// descriptor, or -1 with the reason in *error, or kNoReopen where /proc is no procfs, does not
// name the descriptor, or the open finds no descriptor to spare (the caller then opens the name).
// In a thread's own table never kNoReopen, as no name is opened there: where the open fails, the
// reason is kErrorNotHere (or the want of a descriptor), and the page goes back to the thread that
// writes the output, which may open the name.
int reopen_through_proc(int looked, const struct stat& st, int flags, int* error) {
  if (!thread_table.own && !routes.proc) return kNoReopen;
  const int fd = open_by_descriptor(looked, flags);
  if (fd < 0) {
    const bool no_room = errno == EMFILE || errno == ENFILE;
    if (thread_table.own) {
      *error = no_room ? errno : kErrorNotHere;
      return -1;
    }
    if (errno == ENOENT || no_room) return kNoReopen;
    *error = errno;
    return -1;
  }
  return checked_open(fd, st, kErrorChanged, error);
}

// Opens with `flags` the file that the O_PATH descriptor `looked` holds, as `st` describes it,
// and closes `looked`. Through /proc that is that very file. Without /proc, or with no descriptor
// to spare beside `looked`, it is `name` opened again once `looked` is closed, checked after the
// open to be the same file (kErrorNotAFile when it is not). Returns the descriptor, or -1 with the
// reason in *error. `by_name` is added to the flags of an open by name (O_NOFOLLOW).
int reopen(int looked, const char* name, const struct stat& st, int flags, int* error,
           int by_name = O_NOFOLLOW) {
  const int through_proc = reopen_through_proc(looked, st, flags, error);
  posix_calls.close(looked);
  if (through_proc != kNoReopen) return through_proc;
  const int fd = retried([&] { return posix_calls.open(name, flags | by_name, 0); });
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  return checked_open(fd, st, kErrorNotAFile, error);
}

// The new file's temporary name, for the signal handler too: set in full before temp_named.
// Global because the handler has nothing else to find it by.
char temp_name[320];
volatile std::sig_atomic_t temp_named = 0;

// The end of the process by a signal first removes the temporary name, then takes the signal's
// own course: the signal is raised again with its default action, which ends the process as soon
// as the handler returns (a fault's instruction faults again).
void remove_temp_and_end(int sig) {
  if (temp_named) ::unlink(temp_name);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Every signal whose default action ends the process, but SIGKILL, which cannot be caught. (The
// process ignores SIGPIPE and SIGXFSZ from its start, so that a write reports them: they stay
// ignored.)
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

void guard_signal(int sig) {
  struct sigaction was {};
  // Only a signal at its default: one the process was started ignoring stays ignored, and one
  // with a handler of its own keeps it.
  if (::sigaction(sig, nullptr, &was) != 0 || (was.sa_flags & SA_SIGINFO) != 0 ||
      was.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction now {};
  now.sa_handler = remove_temp_and_end;
  sigfillset(&now.sa_mask);
  now.sa_flags = SA_RESTART | SA_ONSTACK;
  ::sigaction(sig, &now, nullptr);
}

// The stack the handler runs on, so that it still removes the name when the thread's own stack is
// used up (a fault at a low `ulimit -s`). Global: the handler may find no other stack; given to the
// one thread that makes, links and renames the temporary name.
alignas(16) char signal_stack[64 * 1024];

void give_signal_stack() {
  stack_t was{};
  // A stack that is there already (a sanitizer's) is kept.
  if (::sigaltstack(nullptr, &was) != 0 || (was.ss_flags & SS_DISABLE) == 0) return;
  stack_t now{};
  now.ss_sp = signal_stack;
  now.ss_size = sizeof signal_stack;
  ::sigaltstack(&now, nullptr);
}

// Holds off the signals while it lives, on this thread (the run's only one whenever the temporary
// name is made, linked or renamed): a signal that comes while the name and temp_named disagree is
// taken once they agree again, so the handler neither leaves the name nor removes another's.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &was_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t was_;
};

void guard_temp_name() {
  static bool guarded = false;  // the handlers are the process's: installed once
  if (guarded) return;
  guarded = true;
  give_signal_stack();
  for (const int sig : kEndingSignals) guard_signal(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) guard_signal(sig);
}

// Sets temp_name to a fresh ".NAME.XXXXXX": letters and digits only after the last dot, the first
// of them a digit, so that no "*.htm*" pattern matches it (".htm" in any case never follows a dot).
void choose_temp_name(const char* name) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Kept from call to call, so that the names one process tries differ within one clock tick.
  static unsigned long long state = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  state = state * 6364136223846793005ULL + 1442695040888963407ULL +
          static_cast<unsigned long long>(now.tv_nsec) + static_cast<unsigned long long>(getpid());
  char suffix[7];
  unsigned long long bits = state;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix[i] = kDigits[bits % (i == 0 ? 10 : 62)];
  suffix[6] = '\0';
  std::snprintf(temp_name, sizeof temp_name, ".%s.%s", name, suffix);
}

// The lock's refusal is said as what it is: another process holds the file.
int lock_failure(int reason) {
  return reason == EWOULDBLOCK ? kErrorLocked : reason;
}

// Why a file of this kind is no output.
int unsuitable_output(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISCHR(st.st_mode)) return kErrorCharDevice;
  if (S_ISBLK(st.st_mode)) return kErrorBlockDevice;
  if (S_ISSOCK(st.st_mode)) return kErrorSocket;
  return kErrorNotAFile;
}

void close_quietly(int& fd) {
  if (fd >= 0) posix_calls.close(fd);
  fd = -1;
}

// Drops the output: the name keeps its previous file or stays absent.
void release(Output& o) {
  close_quietly(o.fd);
  if (temp_named) {
    retried([] { return posix_calls.unlink(temp_name); });
    temp_named = 0;
  }
  close_quietly(o.old_fd);
  close_quietly(o.folder_fd);
  o = Output{};
  close_routes();  // the run is over
}

OsHandle refuse(Output& o, int reason, int* error) {
  release(o);
  *error = reason;
  return kUnusedHandle;
}

// Whether `id`, as this process sees it, lies in the inside range of an extent of the user
// namespace's map at `path` (/proc/self/uid_map or gid_map; lines "inside outside count"): 1 or 0,
// or -1 where the map cannot be read. An ID that has no mapping is seen as the overflow ID, which
// no map of a namespace made by `unshare -r` holds.
int in_map(const char* path, unsigned long long id) {
  const int fd = retried([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return -1;
  unsigned long long field[3] = {};  // the extent being read: inside, outside, count
  int fields = 0;                    // its fields read in full
  bool in_number = false;
  int found = 0;
  char chunk[256];
  for (;;) {
    const ssize_t got = retried([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got < 0) {
      found = -1;
      break;
    }
    // The end of the file ends the number it cuts off.
    for (ssize_t i = 0; i <= got; ++i) {
      const char c = i < got ? chunk[i] : ' ';
      if (c >= '0' && c <= '9') {
        if (!in_number) field[fields] = 0;
        in_number = true;
        field[fields] = field[fields] * 10 + static_cast<unsigned>(c - '0');
      } else if (in_number) {
        in_number = false;
        if (++fields == 3) {
          if (id >= field[0] && id - field[0] < field[2]) found = 1;
          fields = 0;
        }
      }
    }
    if (got == 0) break;
  }
  ::close(fd);
  return found;
}

// Whether this process may replace an entry of the folder owned by `owner` and `group`: in a
// folder with the sticky bit only the entry's owner, the folder's owner and a process with
// CAP_FOWNER may; the kernel counts that capability only where the entry's owner and group have a
// mapping in the process's user namespace.
bool may_replace(uid_t owner, gid_t group, const struct stat& folder) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  if (owner == me || folder.st_uid == me) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return true;  // the rename will tell
  if ((caps[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) == 0) return false;
  // Maps that cannot be read leave it to the rename, which will tell.
  return in_map("/proc/self/uid_map", owner) != 0 && in_map("/proc/self/gid_map", group) != 0;
}

// Whether /proc names the unnamed file `fd`, as the install needs it to (linking it by its
// descriptor alone takes a privilege that a process rarely has).
bool proc_names(int fd, const struct stat& st) {
  if (!routes.proc) return false;
  char path[32];
  proc_path(fd, path);
  struct stat seen;
  if (retried([&] { return posix_calls.fstatat(AT_FDCWD, path, &seen, 0); }) != 0) return false;
  return same_file(seen, st);
}

// Makes the new file in the folder: unnamed where the file system and /proc allow it, named
// otherwise. Returns 0, or the reason with `o` as it was.
int make_new(Output& o) {
  // At most the old file's owner bits until the end, when the old file's mode is given.
  const mode_t mode = o.has_old ? (o.old_st.st_mode & 0600) : 0666;
  o.fd = retried([&] { return posix_calls.open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
  struct stat st;
  if (o.fd >= 0) {
    if (retried([&] { return posix_calls.fstat(o.fd, &st); }) != 0) {
      const int reason = errno;
      close_quietly(o.fd);
      return reason;
    }
    if (proc_names(o.fd, st)) {
      o.unnamed = true;
      o.new_st = st;
      o.new_id = id_of(st);
      return 0;
    }
    // Without /proc the unnamed file could not be given a name at the end.
    close_quietly(o.fd);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    // A file system without unnamed files refuses them with one of those (EISDIR: a kernel that
    // does not know the flag); anything else is the folder's answer.
    return errno;
  }
  guard_temp_name();
  for (int attempt = 0; attempt < 100; ++attempt) {
    choose_temp_name(o.name);
    {
      const SignalsHeld held;
      o.fd = retried([&] {
        return posix_calls.open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode);
      });
      if (o.fd >= 0) temp_named = 1;
    }
    if (o.fd >= 0) break;
    if (errno != EEXIST) return errno;
  }
  if (o.fd < 0) return EEXIST;
  if (retried([&] { return posix_calls.fstat(o.fd, &st); }) != 0) {
    const int reason = errno;
    close_quietly(o.fd);
    retried([] { return posix_calls.unlink(temp_name); });
    temp_named = 0;
    return reason;
  }
  o.new_st = st;
  o.new_id = id_of(st);
  return 0;
}

// Reads through `get(buffer, size)` a list or value whose size the system tells when asked with
// no buffer (an extended attribute's, or the list of their names) into a buffer of that size, off
// the stack: nothing bounds them. Returns the size (0: nothing, and no buffer), or -1 with the
// reason in errno. One that grows between the two calls is asked for again, a few times.
template <typename Get>
ssize_t read_sized(const Get& get, std::unique_ptr<char[]>* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = retried([&] { return get(nullptr, 0); });
    if (size <= 0) return size;
    const auto n = static_cast<std::size_t>(size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[n]);
    if (buffer == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    const ssize_t got = retried([&] { return get(buffer.get(), n); });
    if (got >= 0) {
      *out = std::move(buffer);
      return got;
    }
    if (errno != ERANGE) return -1;
  }
  errno = ERANGE;
  return -1;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Whether an extended attribute called `name` has a say in who may use the file (an ACL, a
// security label): one that could not be copied leaves the new file narrower.
bool grants_access(const char* name) {
  return std::strncmp(name, "system.", 7) == 0 || std::strncmp(name, "security.", 9) == 0;
}

// What the copy of the old file's extended attributes did.
struct AttributesCopied {
  bool acl = false;      // the new file has the old one's access ACL, which set its permission bits
  bool old_acl = false;  // the old file has an access ACL
  bool narrow = false;   // an attribute with a say in access could not be copied, or listed
};

// Copies the old file's extended attributes (its access ACL, a security label) to the new file
// where they differ, as far as the file system and the process allow. A file capability is left
// out: it was granted to the old file's bytes, and the kernel drops it at a write anyway.
AttributesCopied copy_attributes(int from, int to) {
  AttributesCopied done;
  std::unique_ptr<char[]> names;
  const ssize_t listed = read_sized(
      [&](char* list, std::size_t size) { return posix_calls.flistxattr(from, list, size); },
      &names);
  if (listed < 0) {
    // A file system without extended attributes has none to copy; any other failure may hide an
    // ACL.
    done.narrow = errno != ENOTSUP;
    return done;
  }
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.get() + at)) + 1) {
    const char* name = names.get() + at;
    if (std::strcmp(name, "security.capability") == 0) continue;
    const bool acl = std::strcmp(name, kAccessAcl) == 0;
    if (acl) done.old_acl = true;
    std::unique_ptr<char[]> value;
    const ssize_t size = read_sized(
        [&](char* v, std::size_t n) { return posix_calls.fgetxattr(from, name, v, n); }, &value);
    if (size < 0) {
      // ENODATA: removed since it was listed.
      if (errno != ENODATA && grants_access(name)) done.narrow = true;
      continue;
    }
    const auto bytes = static_cast<std::size_t>(size);
    std::unique_ptr<char[]> present;
    const ssize_t now = read_sized(
        [&](char* v, std::size_t n) { return posix_calls.fgetxattr(to, name, v, n); }, &present);
    bool same = now == size && (bytes == 0 || std::memcmp(value.get(), present.get(), bytes) == 0);
    if (!same) {
      same = retried([&] { return posix_calls.fsetxattr(to, name, value.get(), bytes, 0); }) == 0;
    }
    if (same && acl) done.acl = true;
    if (!same && grants_access(name)) done.narrow = true;
  }
  return done;
}

// Outcomes of drop_inherited_acl().
enum class AclDropped : std::uint8_t { kNone, kDropped, kFailed };

// Removes an access ACL that the new file `fd` took from the folder's default ACL and the old
// file lacks, by setting the ACL that says no more than `mode`: the kernel stores none for it, and
// the file's permission bits are then exactly `mode`'s.
AclDropped drop_inherited_acl(int fd, mode_t mode) {
  std::unique_ptr<char[]> inherited;
  const ssize_t size = read_sized(
      [&](char* v, std::size_t n) { return posix_calls.fgetxattr(fd, kAccessAcl, v, n); },
      &inherited);
  if (size < 0)
    return errno == ENODATA || errno == ENOTSUP ? AclDropped::kNone : AclDropped::kFailed;
  if (size == 0) return AclDropped::kNone;
  // The header (version 2), then the owner's, the owning group's and everybody else's entries,
  // each a tag, its permissions and an unused ID, little-endian.
  constexpr std::uint16_t kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
  const std::uint16_t entries[3][2] = {{kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7)},
                                       {kGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7)},
                                       {kOther, static_cast<std::uint16_t>(mode & 7)}};
  unsigned char minimal[4 + 3 * 8] = {2, 0, 0, 0};
  for (std::size_t e = 0; e < 3; ++e) {
    unsigned char* entry = minimal + 4 + 8 * e;
    entry[0] = static_cast<unsigned char>(entries[e][0]);
    entry[1] = static_cast<unsigned char>(entries[e][0] >> 8);
    entry[2] = static_cast<unsigned char>(entries[e][1]);
    entry[3] = 0;
    std::memset(entry + 4, 0xFF, 4);
  }
  const bool set = retried([&] {
                     return posix_calls.fsetxattr(fd, kAccessAcl, minimal, sizeof minimal, 0);
                   }) == 0;
  return set ? AclDropped::kDropped : AclDropped::kFailed;
}

// Gives the new file the old one's owner, extended attributes and mode, each only where it
// differs and as far as allowed; called after the last write, as a write clears set-ID bits.
// Nothing but these calls changes the new file's owner or mode while the run writes it, so what
// they leave is known without looking. The new file is never wider than the old one: an ACL the
// old file lacks is removed, and where an attribute with a say in access cannot be copied, the
// group's and everybody else's permission bits are cleared.
void keep_attributes(const Output& o) {
  if (!o.has_old || o.in_place) return;
  const struct stat& old = o.old_st;
  uid_t uid = o.new_st.st_uid;
  gid_t gid = o.new_st.st_gid;
  mode_t mode = old.st_mode & 07777;
  if (!o.old_alone) {
    // The old file has a name elsewhere, which may be another's (a hard link to someone's
    // program): its owner, set-ID bits and attributes stay its own. The new file gets what a new
    // file gets, its permission bits no wider than the old file's.
    mode = old.st_mode & 0777 & o.new_file_bits;
  } else if (old.st_uid != uid || old.st_gid != gid) {
    // The owner first, as changing it clears set-ID bits; a process that may not give the file
    // the old owner (or group) keeps its own, as sed -i does. The new file's own owner and group
    // are what it got, which a set-group-ID folder decides as much as the process.
    if (retried([&] { return posix_calls.fchown(o.fd, old.st_uid, old.st_gid); }) == 0) {
      uid = old.st_uid;
      gid = old.st_gid;
    } else if (retried([&] {
                 return posix_calls.fchown(o.fd, static_cast<uid_t>(-1), old.st_gid);
               }) == 0) {
      gid = old.st_gid;
    }
    // The set-ID bits were chosen for the old owner: a file of the run's own with another's
    // set-ID bits would run as this user the bytes that the folder's pages chose.
    if (uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  }
  mode_t now = o.new_st.st_mode & 07777;
  AttributesCopied copied;
  if (o.old_alone) copied = copy_attributes(o.old_fd, o.fd);
  if (copied.acl) {
    // An access ACL sets the permission bits as well, to the old file's, which its ACL set.
    now = (now & ~0777u) | (old.st_mode & 0777);
  } else if (!copied.old_acl) {
    switch (drop_inherited_acl(o.fd, mode)) {
      case AclDropped::kNone:
        break;
      case AclDropped::kDropped:
        now = (now & ~0777u) | (mode & 0777);
        break;
      case AclDropped::kFailed:
        copied.narrow = true;
        break;
    }
  }
  // With the ACL's mask, the group's bits decide what its named entries grant.
  if (copied.narrow) mode &= ~static_cast<mode_t>(077);
  // A file system without modes (FAT) refuses: the file keeps what it has.
  if (now != mode) retried([&] { return posix_calls.fchmod(o.fd, mode); });
}

// Says once on standard error that the run waits for a reader of the FIFO `name`.
void say_waiting(const char* name) {
  std::string line = "linkharvest: waiting for a reader of ";
  line += quote_name(name);
  line += '\n';
  os_write_stderr(line);
}

// The FIFO of the name, looked at through `looked` (which it closes), written in place: its open
// waits for a reader, as a shell's redirection does.
OsHandle open_fifo(Output& o, int looked, const struct stat& st, int* error) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  // The look is kept for the open that waits.
  const int again = retried([&] { return fcntl(looked, F_DUPFD_CLOEXEC, 0); });
  int reason = 0;
  o.fd = reopen(looked, o.name, st, flags | O_NONBLOCK, &reason);
  if (o.fd < 0 && reason == ENXIO && again >= 0) {
    say_waiting(o.name);
    o.fd = reopen(again, o.name, st, flags, &reason);
  } else if (again >= 0) {
    posix_calls.close(again);
  }
  if (o.fd < 0) return refuse(o, reason, error);
  if (retried([&] { return posix_calls.flock(o.fd, LOCK_EX | LOCK_NB); }) != 0) {
    return refuse(o, lock_failure(errno), error);
  }
  fcntl(o.fd, F_SETFL, fcntl(o.fd, F_GETFL) & ~O_NONBLOCK);
  o.in_place = true;
  o.new_id = id_of(st);
  output = o;
  return o.fd;
}

// The folder's own status, for the rule of its sticky bit.
bool folder_status(const Output& o, struct stat* st) {
  if (o.folder_fd >= 0) return retried([&] { return posix_calls.fstat(o.folder_fd, st); }) == 0;
  return retried([&] { return posix_calls.fstatat(AT_FDCWD, ".", st, 0); }) == 0;
}

// Whether the folder itself refuses new files to this process, as the kernel decides for its
// effective IDs: it may not be written or searched, or its file system takes no new names. Only
// then is the old file written in place; any other refusal of the new file (a full FAT root
// directory says EPERM too) fails the run, the old file kept.
bool folder_refuses_new_files() {
  const int rc =
      retried([] { return posix_calls.faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS); });
  return rc != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
}

// Whether the folder's name still holds the open file `fd` and that file has no other name: the
// name's file, looked at without following a link, against the descriptor's. Returns 0, or the
// folder's refusal of a new file when it is not so, or the reason a look failed.
int alone_in_folder(const Output& o, int fd) {
  struct stat held;
  struct stat named;
  if (retried([&] { return posix_calls.fstat(fd, &held); }) != 0) return errno;
  if (retried([&] { return posix_calls.fstatat(AT_FDCWD, o.name, &named, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return errno == ENOENT ? o.refusal : errno;
  }
  return same_file(held, named) && held.st_nlink == 1 ? 0 : o.refusal;
}

// Empties the named file written in place, once the run is about to write its first byte or
// puts in place an output without any: looked at again just before, as the folder's alone.
// Returns 0, or the reason with the file as it was.
int empty_in_place(Output& o) {
  int reason = alone_in_folder(o, o.fd);
  if (reason == 0 && retried([&] { return posix_calls.ftruncate(o.fd, 0); }) != 0) reason = errno;
  if (reason == 0) o.to_empty = false;
  return reason;
}

// The output when the name holds a regular file, looked at through `looked` as `st`: the file
// must be one this process may write, as a redirection's open would find it; it is locked through
// that descriptor and written only where the folder refuses new files. Some file systems (NFS)
// lock only descriptors open for writing.
OsHandle open_existing(Output& o, int looked, const struct stat& st, int* error) {
  int reason = 0;
  o.old_fd = reopen(looked, o.name, st, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, &reason);
  if (o.old_fd < 0) return refuse(o, reason, error);
  if (retried([&] { return posix_calls.flock(o.old_fd, LOCK_EX | LOCK_NB); }) != 0) {
    return refuse(o, lock_failure(errno), error);
  }
  // Looked at again now that it is open and locked: a link added since the look counts too.
  if (retried([&] { return posix_calls.fstat(o.old_fd, &o.old_st); }) != 0) {
    return refuse(o, errno, error);
  }
  o.has_old = true;
  o.old_id = id_of(o.old_st);
  o.old_alone = o.old_st.st_nlink == 1;
  reason = make_new(o);
  if (reason == 0) {
    output = o;
    return o.fd;
  }
  // A folder where no file may be made: the file itself is written, as the redirection would,
  // emptied only at the first write. It must be the folder's alone: a file with other names is
  // another's too.
  if ((reason != EACCES && reason != EPERM) || !folder_refuses_new_files()) {
    return refuse(o, reason, error);
  }
  o.refusal = reason;
  reason = alone_in_folder(o, o.old_fd);
  if (reason != 0) return refuse(o, reason, error);
  fcntl(o.old_fd, F_SETFL, fcntl(o.old_fd, F_GETFL) & ~O_NONBLOCK);
  o.fd = o.old_fd;
  o.old_fd = -1;
  o.in_place = true;
  o.to_empty = true;
  o.new_id = o.old_id;
  output = o;
  return o.fd;
}

// The permission bits that a new file of this process gets: 0666 less the umask. Read where the
// run has one thread, as reading it sets it for a moment.
mode_t new_file_bits() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return 0666 & ~mask;
}

OsHandle open_output(const char* name, int* error) {
  Output o;
  o.name = name;
  o.new_file_bits = new_file_bits();
  choose_routes();
  if (std::strlen(name) + 9 > sizeof temp_name) return refuse(o, ENAMETOOLONG, error);

  o.folder_fd =
      retried([] { return posix_calls.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  // A folder that may not be read cannot be locked (it cannot be listed either), nor one on a file
  // system that locks only files opened for writing (NFS): the run goes on without that lock.
  if (o.folder_fd < 0 && errno != EACCES) return refuse(o, errno, error);
  if (o.folder_fd >= 0 &&
      retried([&] { return posix_calls.flock(o.folder_fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return refuse(o, kErrorLocked, error);
    close_quietly(o.folder_fd);
  }

  // The name as it stands, a link itself rather than what it points to; opening it so opens
  // nothing.
  int looked = retried(
      [&] { return posix_calls.open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0); });
  if (looked < 0) {
    if (errno != ENOENT) return refuse(o, errno, error);
    const int reason = make_new(o);
    if (reason != 0) return refuse(o, reason, error);
    output = o;
    return o.fd;
  }
  struct stat st;
  if (retried([&] { return posix_calls.fstat(looked, &st); }) != 0) {
    const int reason = errno;
    close_quietly(looked);
    return refuse(o, reason, error);
  }
  if (S_ISFIFO(st.st_mode)) return open_fifo(o, looked, st, error);
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    close_quietly(looked);
    return refuse(o, unsuitable_output(st), error);
  }
  // The new file will take the name at the end: a folder whose sticky bit forbids that says so
  // now, before any page is read.
  struct stat folder;
  if (folder_status(o, &folder) && !may_replace(st.st_uid, st.st_gid, folder)) {
    close_quietly(looked);
    return refuse(o, EPERM, error);
  }
  if (S_ISLNK(st.st_mode)) {  // replaced, never followed
    close_quietly(looked);
    const int reason = make_new(o);
    if (reason != 0) return refuse(o, reason, error);
    output = o;
    return o.fd;
  }

  return open_existing(o, looked, st, error);
}

bool is_output(const struct stat& st) {
  return is(output.old_id, st) || is(output.new_id, st);
}

OsHandle fail_open(int fd, int reason, int* error) {
  posix_calls.close(fd);
  *error = reason;
  return kUnusedHandle;
}

// Looks at `name` through an O_PATH descriptor (which opens nothing), refusing magic links where
// the kernel can (a link into a descriptor table such as /proc/self/fd/N, which names whatever the
// run holds under that number at that moment). `flags` may add O_NOFOLLOW. Returns the descriptor,
// or -1 with the reason in errno.
int look_at(const char* name, int flags) {
  if (routes.looks_refuse_magic.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC | flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const int fd = retried([&] { return posix_calls.openat2(AT_FDCWD, name, &how, sizeof how); });
    if (fd >= 0 || !lacks_openat2(errno)) return fd;
    routes.looks_refuse_magic.store(false, std::memory_order_relaxed);
  }
  return retried([&] { return posix_calls.open(name, O_PATH | O_CLOEXEC | flags, 0); });
}

// Why the file `fd` (open or looked at), as `st` describes it, is no page, or 0: the output
// itself; anything but a regular file; an empty file of procfs or sysfs, whose size says nothing
// of what it reads (a process's pagemap reads without end). Only an empty file is asked for its
// file system, so that no other page pays for it.
int page_refusal(int fd, const struct stat& st) {
  if (is_output(st)) return kErrorIsOutput;
  if (!S_ISREG(st.st_mode)) return kErrorNotAFile;
  if (st.st_size != 0) return 0;
  struct statfs fs {};
  if (retried([&] { return posix_calls.fstatfs(fd, &fs); }) != 0) return errno;
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return kErrorNotAFile;
  return 0;
}

// The flags a page is read with. O_NONBLOCK keeps an open by name (without /proc) from waiting
// at a FIFO put in its place.
constexpr int kPageFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Returned by open_regular_only() where the kernel proves to lack the call or its flag.
constexpr int kOlderKernel = -2;

// A page by one openat2 that opens only a regular file and follows no magic link: no FIFO,
// socket or device is ever opened, with no look before it. Returns the descriptor with *st, -1
// with the reason in *error, or kOlderKernel.
int open_regular_only(const char* name, struct stat* st, int* error) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kPageFlags) | kOpenRegular;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int fd = retried([&] { return posix_calls.openat2(AT_FDCWD, name, &how, sizeof how); });
  if (fd < 0) {
    if (lacks_openat2(errno)) {
      routes.regular_only.store(false, std::memory_order_relaxed);
      return kOlderKernel;
    }
    *error = errno == kNotRegular ? kErrorNotAFile : errno;
    return -1;
  }
  int refusal = retried([&] { return posix_calls.fstat(fd, st); }) != 0 ? errno : 0;
  if (refusal == 0) refusal = page_refusal(fd, *st);
  if (refusal == 0) return fd;
  posix_calls.close(fd);
  *error = refusal;
  return -1;
}

// How often a page whose file changed between the look and the open (without /proc) is looked
// at again before it is reported.
constexpr int kLooksAtAPage = 8;
// The most links a page's name is followed through, the kernel's own limit.
constexpr int kMostLinks = 40;

// Room for the paths that a page's links lead to: two, the link read and the one it was reached
// by, and one for the folders of a path that was not found. One room for the process, taken
// (locked) at a page's first link and held until the page is opened: a page that is no link
// costs nothing, no thread's stack holds the paths, no memory is asked for them, and pages that
// are links are rare enough to take turns.
class LinkPaths {
 public:
  static constexpr std::size_t kSize = PATH_MAX;
  LinkPaths() = default;
  LinkPaths(const LinkPaths&) = delete;
  LinkPaths& operator=(const LinkPaths&) = delete;

  // The room for the path after `links` links.
  char* after(int links) { return room(links % 2); }
  // The room for a path's folders.
  char* folders() { return room(2); }

 private:
  char* room(int i) {
    if (!held_.owns_lock()) held_.lock();
    return rooms_[i];
  }

  static inline std::mutex mutex_;
  static inline char rooms_[3][kSize];  // guarded by mutex_
  std::unique_lock<std::mutex> held_{mutex_, std::defer_lock};
};

// Sets `next` (LinkPaths::kSize bytes) to the target of the link `link` (an O_PATH descriptor of
// it, reached by `path`), as a path from the current folder. Returns 0 or the reason. A link of
// procfs whose target is no relative name is a magic link (its text an absolute path, or
// "pipe:[N]" and the like), which names whatever a descriptor holds at that moment: refused
// (ELOOP), as openat2 refuses it.
int link_target(int link, const char* path, char* next) {
  const char* slash = std::strrchr(path, '/');
  const std::size_t folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
  if (folder >= LinkPaths::kSize) return ENAMETOOLONG;
  std::memcpy(next, path, folder);
  const std::size_t room = LinkPaths::kSize - folder - 1;
  const ssize_t n =
      retried([&] { return posix_calls.readlinkat(link, "", next + folder, room + 1); });
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) > room) return ENAMETOOLONG;
  char* target = next + folder;
  target[n] = '\0';
  if (target[0] == '/' || std::strstr(target, ":[") != nullptr) {
    struct statfs fs {};
    if (retried([&] { return posix_calls.fstatfs(link, &fs); }) != 0) return errno;
    if (fs.f_type == PROC_SUPER_MAGIC) return ELOOP;
  }
  if (target[0] == '/') std::memmove(next, target, static_cast<std::size_t>(n) + 1);
  return 0;
}

// Looks at the page `name` as it stands, and at each link's target in turn, never following the
// last part of a path, so that the file looked at last is known by a path that names it without
// a link (*at: `name` or a path in `paths`; on a failure, the path that failed). Returns its
// O_PATH descriptor with *st, or -1 with the reason in *error.
int look_at_page(const char* name, LinkPaths& paths, struct stat* st, const char** at, int* error) {
  const char* path = name;
  for (int links = 0;; ++links) {
    const int looked = look_at(path, O_NOFOLLOW);
    int reason = looked < 0 ? errno : 0;
    if (reason == 0 && retried([&] { return posix_calls.fstat(looked, st); }) != 0) reason = errno;
    *at = path;
    if (reason == 0 && !S_ISLNK(st->st_mode)) return looked;
    if (reason == 0) {
      char* next = paths.after(links);
      reason = links == kMostLinks ? ELOOP : link_target(looked, path, next);
      path = next;
    }
    if (looked >= 0) posix_calls.close(looked);
    if (reason != 0) {
      *error = reason;
      return -1;
    }
  }
}

// A page looked at (look_at_page()), then opened as the file looked at: through /proc that very
// file; without /proc the path that reached it again, without following a link, checked to be the
// file looked at, so that a link swapped in fails (ELOOP) rather than reaching a device or FIFO.
// A page whose file changed between the look and the open is looked at again, kLooksAtAPage times
// at most, and then reported (kErrorChanged), never passed over. Returns as open_regular_only()
// does.
int look_and_open(const char* name, struct stat* st, int* error) {
  LinkPaths paths;
  for (int look = 0; look < kLooksAtAPage; ++look) {
    const char* at = name;
    const int looked = look_at_page(name, paths, st, &at, error);
    if (looked < 0) return -1;
    const int refusal = page_refusal(looked, *st);
    if (refusal != 0) {
      posix_calls.close(looked);
      *error = refusal;
      return -1;
    }
    const int through_proc = reopen_through_proc(looked, *st, kPageFlags, error);
    posix_calls.close(looked);
    if (through_proc != kNoReopen) return through_proc;
    const int fd = retried([&] { return posix_calls.open(at, kPageFlags | O_NOFOLLOW, 0); });
    if (fd < 0) {
      if (errno == ELOOP) continue;  // a link took the file's place
      *error = errno;
      return -1;
    }
    // Another file in the look's place is looked at again.
    const int opened = checked_open(fd, *st, kErrorChanged, error);
    if (opened >= 0 || *error != kErrorChanged) return opened;
  }
  *error = kErrorChanged;
  return -1;
}

// Whether `path`, which was not found, names an entry of a folder of procfs (its nearest folder
// that exists). A descriptor's number that nothing holds (/proc/self/fd/N) is missing there at one
// moment and a magic link the next, as the run opens and closes files: such a name is refused
// (ELOOP) as the magic link is, so that no answer depends on what the run holds meanwhile.
bool missing_in_procfs(const char* path, LinkPaths& paths) {
  char* folder = paths.folders();
  std::size_t n = strnlen(path, LinkPaths::kSize - 1);
  std::memmove(folder, path, n);
  for (;;) {
    while (n > 1 && folder[n - 1] == '/') --n;
    while (n > 0 && folder[n - 1] != '/') --n;
    if (n == 0) return false;  // the current folder, whose pages are no descriptors
    folder[n] = '\0';
    const int fd = look_at(folder, 0);
    if (fd < 0) {
      if (errno != ENOENT || n == 1) return errno == ELOOP;
      continue;
    }
    struct statfs fs {};
    const bool proc =
        retried([&] { return posix_calls.fstatfs(fd, &fs); }) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    posix_calls.close(fd);
    return proc;
  }
}

// Whether the page `name`, which was not found, was not found in a folder of procfs, or leads
// into a descriptor table by now.
bool missing_in_procfs_on_the_way(const char* name) {
  LinkPaths paths;
  struct stat st;
  const char* at = name;
  int reason = 0;
  const int looked = look_at_page(name, paths, &st, &at, &reason);
  if (looked >= 0) {
    posix_calls.close(looked);
    return false;
  }
  // A link into a descriptor table that a file holds by now is refused as such.
  return reason == ELOOP || (reason == ENOENT && missing_in_procfs(at, paths));
}

// A page: opened by open_regular_only() where the kernel can, else by look_and_open(); either way
// the output is never read and a FIFO, socket or device never opened, whatever the name becomes
// meanwhile; then locked as the share mode asks.
OsHandle open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size, int* error) {
  struct stat st;
  int fd = kOlderKernel;
  if (routes.regular_only.load(std::memory_order_relaxed)) fd = open_regular_only(name, &st, error);
  if (fd == kOlderKernel) fd = look_and_open(name, &st, error);
  if (fd < 0) {
    if (*error == ENOENT && missing_in_procfs_on_the_way(name)) *error = ELOOP;
    return kUnusedHandle;
  }
  const int lock = (share_mode & kShareRead) ? LOCK_SH : LOCK_EX;
  if (retried([&] { return posix_calls.flock(fd, lock | LOCK_NB); }) != 0) {
    return fail_open(fd, lock_failure(errno), error);
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Gives the unnamed new file the temporary name, through /proc where it is mounted, else by its
// descriptor (which needs the right to find any file).
int name_unnamed(const Output& o) {
  char path[32];
  proc_path(o.fd, path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    choose_temp_name(o.name);
    guard_temp_name();
    const SignalsHeld held;
    int rc = retried(
        [&] { return posix_calls.linkat(AT_FDCWD, path, AT_FDCWD, temp_name, AT_SYMLINK_FOLLOW); });
    if (rc != 0 && errno == ENOENT) {
      rc =
          retried([&] { return posix_calls.linkat(o.fd, "", AT_FDCWD, temp_name, AT_EMPTY_PATH); });
    }
    if (rc == 0) {
      temp_named = 1;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Puts the new output in place of the name, or leaves the name as it was with the reason.
int install(Output& o) {
  int reason = 0;
  if (o.in_place) {
    // A run that wrote nothing empties the file only now.
    if (o.to_empty) reason = empty_in_place(o);
    if (posix_calls.close(o.fd) != 0 && errno != EINTR && reason == 0) reason = errno;
    o.fd = -1;
  } else {
    keep_attributes(o);
    if (o.unnamed) reason = name_unnamed(o);
    // The new file is closed before it takes the name: a close that fails may have lost bytes.
    if (posix_calls.close(o.fd) != 0 && errno != EINTR && reason == 0) reason = errno;
    o.fd = -1;
    if (reason == 0) {
      const SignalsHeld held;
      if (retried([&] { return posix_calls.rename(temp_name, o.name); }) != 0) {
        reason = errno;
      } else {
        temp_named = 0;
      }
    }
  }
  release(o);  // removes the temporary name when it is still there, and drops the locks
  return reason;
}

}  // namespace

OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error) {
  if (mode == OpenFor::kOutput) return open_output(name, error);
  return open_input(name, share_mode, nullptr, error);
}

OsHandle os_open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size,
                       int* error) {
  return open_input(name, share_mode, size, error);
}

std::ptrdiff_t os_read(OsHandle h, void* buf, std::size_t n, int* error) {
  const ssize_t got = retried([&] { return posix_calls.read(static_cast<int>(h), buf, n); });
  if (got < 0) *error = errno;
  return got;
}

std::ptrdiff_t os_read_at(OsHandle h, void* buf, std::size_t n, std::uint64_t offset, int* error) {
  const ssize_t got = retried(
      [&] { return posix_calls.pread(static_cast<int>(h), buf, n, static_cast<off_t>(offset)); });
  if (got < 0) *error = errno;
  return got;
}

std::ptrdiff_t os_write(OsHandle h, const void* buf, std::size_t n, int* error) {
  // The run's first byte for a file written in place: it is emptied now.
  if (output.to_empty && h == output.fd) {
    if (const int reason = empty_in_place(output)) {
      *error = reason;
      return -1;
    }
  }
  ssize_t put = retried([&] { return posix_calls.write(static_cast<int>(h), buf, n); });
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

int os_install(OsHandle h) {
  if (output.fd < 0 || h != output.fd) return EBADF;
  return install(output);
}

void os_discard(OsHandle h) {
  if (output.fd >= 0 && h == output.fd) {
    release(output);
    return;
  }
  posix_calls.close(static_cast<int>(h));
}

int os_descriptors_per_open() {
  // One openat2 holds the page alone; a look holds its O_PATH descriptor while the page is opened
  // through /proc beside it; without /proc the look is closed before the name is opened again.
  if (routes.regular_only.load(std::memory_order_relaxed)) return 1;
  return routes.proc ? 2 : 1;
}

bool os_tables_of_their_own() {
  // Under ThreadSanitizer every thread shares the one table, as its runtime assumes.
  if (kThreadSanitized) return false;
  struct rlimit limit {};
  return routes.own_tables && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         limit.rlim_cur >= kOwnTableLeast;
}

bool os_own_descriptor_table() {
  if (thread_table.own) return true;
  if (!os_tables_of_their_own()) return false;
  // One call makes the table the thread's own and empties it but for 0, 1 and 2, which the
  // program holds from its start: the copy never holds the output or a lock, which a thread's end
  // would release only after its join has returned.
  if (posix_calls.close_range(3, ~0U, CLOSE_RANGE_UNSHARE) != 0) return false;
  thread_table.own = true;
  thread_table.id = static_cast<std::int64_t>(::gettid());
  thread_table.proc_dir = open_procfs_dir("/proc/thread-self/fd");
  return true;
}

void os_drop_thread_files() {
  if (thread_table.proc_dir >= 0) posix_calls.close(thread_table.proc_dir);
  thread_table.proc_dir = -1;
}

OsPagePlace os_page_place(OsHandle h) {
  OsPagePlace place;
  place.table = thread_table.id;
  place.thread = static_cast<std::int64_t>(::gettid());
  place.handle = h;
  struct stat st;
  if (retried([&] { return posix_calls.fstat(static_cast<int>(h), &st); }) == 0) {
    place.known = true;
    place.device = static_cast<std::uint64_t>(st.st_dev);
    place.file = static_cast<std::uint64_t>(st.st_ino);
  }
  return place;
}

bool os_reaches(const OsPagePlace& place) {
  return place.table == thread_table.id;
}

OsHandle os_open_again(const OsPagePlace& place, int* error) {
  if (!place.known) {
    *error = kErrorChanged;
    return kUnusedHandle;
  }
  char path[80];
  std::snprintf(path, sizeof path, "/proc/self/task/%lld/fd/%lld",
                static_cast<long long>(place.thread), static_cast<long long>(place.handle));
  struct stat want {};
  want.st_dev = static_cast<dev_t>(place.device);
  want.st_ino = static_cast<ino_t>(place.file);
  if (routes.regular_only.load(std::memory_order_relaxed)) {
    // The path is a magic link, which this open follows; it opens nothing but a regular file.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(kPageFlags) | kOpenRegular;
    const int fd = retried([&] { return posix_calls.openat2(AT_FDCWD, path, &how, sizeof how); });
    if (fd >= 0) return checked_open(fd, want, kErrorChanged, error);
    if (!lacks_openat2(errno)) {
      *error = errno == kNotRegular || errno == ENOENT ? kErrorChanged : errno;
      return kUnusedHandle;
    }
  }
  // Looked at first, so that a number that holds a FIFO or a device by now opens nothing.
  const int looked = retried([&] { return posix_calls.open(path, O_PATH | O_CLOEXEC, 0); });
  if (looked < 0) {
    *error = errno == ENOENT ? kErrorChanged : errno;
    return kUnusedHandle;
  }
  struct stat st;
  if (retried([&] { return posix_calls.fstat(looked, &st); }) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode) || !same_file(st, want)) {
    *error = kErrorChanged;
  } else {
    // By its number: the page has no name here to be opened by.
    const int fd = open_by_descriptor(looked, kPageFlags);
    const int reason = errno;
    posix_calls.close(looked);
    if (fd < 0) {
      *error = reason;
      return kUnusedHandle;
    }
    const int checked = checked_open(fd, st, kErrorChanged, error);
    return checked >= 0 ? checked : kUnusedHandle;
  }
  posix_calls.close(looked);
  return kUnusedHandle;
}

std::string os_error_text(int error) {
  if (const char* text = portable_error_text(error)) return text;
  // Messages are made on the thread that writes the output alone; the page readers report none.
  return std::strerror(error == kErrorNoMemory ? ENOMEM : error);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace linkharvest
