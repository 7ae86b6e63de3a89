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
// nobody reads the new output whom the old one kept out.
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
#include <mutex>

#include "base/quote_name.h"
#include "platform/os_calls_posix.h"
#include "platform/os_descriptors.h"
#include "platform/os_file.h"
#include "platform/os_process.h"

namespace linkharvest {
namespace {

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
  // its own (unshare(CLONE_FILES)) would have to name its files under /proc/thread-self/fd.
  int proc_dir = -1;
};
Routes routes;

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
  routes.regular_only.store(false, std::memory_order_relaxed);
  routes.looks_refuse_magic.store(false, std::memory_order_relaxed);
}

// Chooses the routes of this run: asks openat2 what it knows, and looks once at what
// /proc/self/fd is.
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
  routes.regular_only.store(probe < 0 && !lacks_openat2(reason), std::memory_order_relaxed);
  routes.looks_refuse_magic.store(probe < 0 && reason != ENOSYS, std::memory_order_relaxed);

  // A /proc that is no procfs (a folder of links in a chroot) names whatever its maker chose.
  const int dir = retried(
      [] { return posix_calls.open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir < 0) return;
  struct statfs fs {};
  routes.proc =
      retried([&] { return posix_calls.fstatfs(dir, &fs); }) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  if (routes.proc && os_free_descriptors(kFreeBesideProcDir) >= kFreeBesideProcDir) {
    routes.proc_dir = dir;
  } else {
    posix_calls.close(dir);
  }
}

// Returned by reopen_through_proc() when /proc cannot reopen the file here.
constexpr int kNoReopen = -2;

void proc_path(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens with `flags`, through /proc/self/fd, the file that the O_PATH descriptor `looked` holds,
// as `st` describes it, checked after the open to be that file; leaves `looked` open. Returns the
// descriptor, or -1 with the reason in *error, or kNoReopen where /proc is no procfs, does not
// name the descriptor, or the open finds no descriptor to spare (the caller then opens the name).
int reopen_through_proc(int looked, const struct stat& st, int flags, int* error) {
  if (!routes.proc) return kNoReopen;
  char name[32];
  int fd = -1;
  if (routes.proc_dir >= 0) {
    std::snprintf(name, sizeof name, "%d", looked);
    fd = retried([&] { return posix_calls.openat(routes.proc_dir, name, flags, 0); });
  } else {
    proc_path(looked, name);
    fd = retried([&] { return posix_calls.open(name, flags, 0); });
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == EMFILE || errno == ENFILE) return kNoReopen;
    *error = errno;
    return -1;
  }
  struct stat now;
  if (retried([&] { return posix_calls.fstat(fd, &now); }) != 0) {
    *error = errno;
  } else if (!same_file(now, st)) {
    *error = kErrorChanged;
  } else {
    return fd;
  }
  posix_calls.close(fd);
  return -1;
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
  struct stat now;
  if (retried([&] { return posix_calls.fstat(fd, &now); }) != 0) {
    *error = errno;
  } else if (!same_file(now, st)) {
    *error = kErrorNotAFile;
  } else {
    return fd;
  }
  posix_calls.close(fd);
  return -1;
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
  now.sa_flags = SA_RESTART;
  ::sigaction(sig, &now, nullptr);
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

// Whether this process may replace an entry of the folder owned by `owner`: in a folder with the
// sticky bit only the entry's owner, the folder's owner and a process with CAP_FOWNER may.
bool may_replace(uid_t owner, const struct stat& folder) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  if (owner == me || folder.st_uid == me) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return true;  // the rename will tell
  return (caps[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether /proc names the unnamed file `fd`, as the install needs it to (linking it by its
// descriptor alone takes a privilege that a process rarely has).
bool proc_names(int fd, const struct stat& st) {
  if (!routes.proc) return false;
  char path[32];
  proc_path(fd, path);
  struct stat seen;
  if (retried([&] { return posix_calls.fstatat(AT_FDCWD, path, &seen, 0); }) != 0) return false;
  return seen.st_dev == st.st_dev && seen.st_ino == st.st_ino;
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

// Copies the old file's extended attributes (its access ACL, a security label) to the new file
// where they differ, as far as the file system and the process allow. A file capability is left
// out: it was granted to the old file's bytes, and the kernel drops it at a write anyway.
// Returns whether it set the access ACL.
bool copy_attributes(int from, int to) {
  bool acl_set = false;
  char names[4096];
  const ssize_t listed = retried([&] { return posix_calls.flistxattr(from, names, sizeof names); });
  if (listed <= 0) return false;
  char value[8192];
  char present[8192];
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    if (std::strcmp(name, "security.capability") == 0) continue;
    const ssize_t size =
        retried([&] { return posix_calls.fgetxattr(from, name, value, sizeof value); });
    if (size < 0) continue;
    const ssize_t now =
        retried([&] { return posix_calls.fgetxattr(to, name, present, sizeof present); });
    if (now == size && std::memcmp(value, present, static_cast<std::size_t>(size)) == 0) continue;
    const bool set =
        retried([&] {
          return posix_calls.fsetxattr(to, name, value, static_cast<std::size_t>(size), 0);
        }) == 0;
    if (set && std::strcmp(name, "system.posix_acl_access") == 0) acl_set = true;
  }
  return acl_set;
}

// Gives the new file the old one's owner, extended attributes and mode, each only where it
// differs and as far as allowed; called after the last write, as a write clears set-ID bits.
// Nothing but these calls changes the new file's owner or mode while the run writes it, so what
// they leave is known without looking.
void keep_attributes(const Output& o) {
  if (!o.has_old || o.in_place) return;
  const struct stat& old = o.old_st;
  uid_t uid = o.new_st.st_uid;
  gid_t gid = o.new_st.st_gid;
  mode_t mode = old.st_mode & 07777;
  // The owner first, as changing it clears set-ID bits; a process that may not give the file the
  // old owner (or group) keeps its own, as sed -i does. The new file's own owner and group are
  // what it got, which a set-group-ID folder decides as much as the process.
  if (old.st_uid != uid || old.st_gid != gid) {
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
  // An access ACL sets the permission bits as well, to the old file's, which its ACL set.
  if (copy_attributes(o.old_fd, o.fd)) now = (now & ~0777u) | (old.st_mode & 0777);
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

// The output when the name holds a regular file, looked at through `looked` as `st`: the file
// must be one this process may write, as a redirection's open would find it; it is locked through
// that descriptor and written only where no new file can be made. Some file systems (NFS) lock
// only descriptors open for writing.
OsHandle open_existing(Output& o, int looked, struct stat st, int* error) {
  int reason = 0;
  o.old_fd = reopen(looked, o.name, st, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, &reason);
  if (o.old_fd < 0) return refuse(o, reason, error);
  if (retried([&] { return posix_calls.flock(o.old_fd, LOCK_EX | LOCK_NB); }) != 0) {
    return refuse(o, lock_failure(errno), error);
  }
  o.has_old = true;
  o.old_st = st;
  o.old_id = id_of(st);
  reason = make_new(o);
  if (reason == 0) {
    output = o;
    return o.fd;
  }
  // A folder where no file may be made: the file itself is written, emptied first, as the
  // redirection would. It must be the folder's alone: a file with other names is another's too.
  if (reason != EACCES && reason != EPERM) return refuse(o, reason, error);
  // Looked at again now that it is open and locked: a link added since the look counts too.
  if (retried([&] { return posix_calls.fstat(o.old_fd, &st); }) != 0) {
    return refuse(o, errno, error);
  }
  if (st.st_nlink != 1) return refuse(o, reason, error);
  fcntl(o.old_fd, F_SETFL, fcntl(o.old_fd, F_GETFL) & ~O_NONBLOCK);
  if (retried([&] { return posix_calls.ftruncate(o.old_fd, 0); }) != 0) {
    return refuse(o, errno, error);
  }
  o.fd = o.old_fd;
  o.old_fd = -1;
  o.in_place = true;
  o.new_id = o.old_id;
  output = o;
  return o.fd;
}

OsHandle open_output(const char* name, int* error) {
  Output o;
  o.name = name;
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
  if (folder_status(o, &folder) && !may_replace(st.st_uid, folder)) {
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
    struct stat now;
    if (retried([&] { return posix_calls.fstat(fd, &now); }) != 0) {
      *error = errno;
      posix_calls.close(fd);
      return -1;
    }
    if (same_file(now, *st)) return fd;
    posix_calls.close(fd);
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
    if (posix_calls.close(o.fd) != 0 && errno != EINTR) reason = errno;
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
  if (output.fd >= 0 && h == output.fd) return install(output);
  // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
  if (posix_calls.close(static_cast<int>(h)) != 0 && errno != EINTR) return errno;
  return 0;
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

std::string os_error_text(int error) {
  if (const char* text = portable_error_text(error)) return text;
  // Messages are made on the thread that writes the output alone; the page readers report none.
  return std::strerror(error == kErrorNoMemory ? ENOMEM : error);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace linkharvest
