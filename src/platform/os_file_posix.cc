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
// what it is; the file is then opened through /proc/self/fd, which reaches exactly the file looked
// at: a name swapped for a FIFO or a device meanwhile is never opened, so no FIFO's writer is let
// through and no device sees an open. Without /proc the name is opened again and the file checked
// after the open: there a swap in between can still reach a FIFO's open (never a read or write).
//
// Two runs never write the output together: a run holds the folder itself and the file the
// name holds (when it is one) with exclusive locks from its start until the new file has its
// name. The folder's lock settles runs that find no file to lock, or find a file that another run
// is just replacing; the file's lock is the one that `flock NAME ...` scripts take.
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/quote_name.h"
#include "platform/os_calls_posix.h"
#include "platform/os_file.h"
#include "platform/os_process.h"

namespace linkharvest {
namespace {

// Whether pages are opened by the older route alone (the O_PATH look and the open through /proc),
// even where the kernel offers the page open in one call: true only in the build the benchmarks
// make to time that route (CMake's LINKHARVEST_OLDER_PAGE_OPEN), never in a user's build.
#if defined(LINKHARVEST_OLDER_PAGE_OPEN)
[[maybe_unused]] constexpr bool kOlderPageOpenOnly = true;
#else
[[maybe_unused]] constexpr bool kOlderPageOpenOnly = false;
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
  const char* name = nullptr;
  struct stat old_st {};  // the file the new one replaces, as the look found it
  struct stat new_st {};  // the new file as it was made
  FileId old_id;          // the file the name held
  FileId new_id;          // the file the bytes go to
};
// Global: the process has one output, and a page opened on any thread is checked against it.
Output output;

// Whether /proc/self/fd is known to be missing in this run: set at the first open through it
// that finds none.
std::atomic<bool> no_proc{false};

void proc_path(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Opens with `flags` the file that the O_PATH descriptor `looked` holds, as `st` describes it,
// and closes `looked`. Through /proc that is that very file. Without /proc, or with no descriptor
// to spare beside `looked`, it is `name` opened again once `looked` is closed, checked after the
// open to be the same file (kErrorNotAFile when it is not). Returns the descriptor, or -1 with the
// reason in *error. `by_name` is added to the flags of an open by name (O_NOFOLLOW).
int reopen(int looked, const char* name, const struct stat& st, int flags, int* error,
           int by_name = O_NOFOLLOW) {
  if (!no_proc.load(std::memory_order_relaxed)) {
    char path[32];
    proc_path(looked, path);
    const int fd = retried([&] { return posix_calls.open(path, flags, 0); });
    const int reason = errno;
    if (fd >= 0 || (reason != ENOENT && reason != EMFILE && reason != ENFILE)) {
      posix_calls.close(looked);
      if (fd < 0) *error = reason;
      return fd;
    }
    if (reason == ENOENT) no_proc.store(true, std::memory_order_relaxed);
  }
  posix_calls.close(looked);
  const int fd = retried([&] { return posix_calls.open(name, flags | by_name, 0); });
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat now;
  if (retried([&] { return posix_calls.fstat(fd, &now); }) != 0) {
    *error = errno;
  } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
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
  no_proc.store(false, std::memory_order_relaxed);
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

// A page: looked at through an O_PATH descriptor (following a link, as a page may be one), which
// opens nothing, then opened as the file looked at (reopen()), so that the output is never read
// and a FIFO, socket or device never opened, whatever the name becomes meanwhile.
OsHandle open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size, int* error) {
  const int looked = retried([&] { return posix_calls.open(name, O_PATH | O_CLOEXEC, 0); });
  if (looked < 0) {
    *error = errno;
    return kUnusedHandle;
  }
  struct stat st;
  int refusal = retried([&] { return posix_calls.fstat(looked, &st); }) != 0 ? errno : 0;
  if (refusal == 0 && is_output(st)) refusal = kErrorIsOutput;
  if (refusal == 0 && !S_ISREG(st.st_mode)) refusal = kErrorNotAFile;
  if (refusal != 0) return fail_open(looked, refusal, error);
  // O_NONBLOCK keeps an open by name (without /proc) from waiting at a FIFO put in its place.
  const int fd = reopen(looked, name, st, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, error, 0);
  if (fd < 0) return kUnusedHandle;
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

std::string os_error_text(int error) {
  if (const char* text = portable_error_text(error)) return text;
  // Messages are made on the thread that writes the output alone; the page readers report none.
  return std::strerror(error == kErrorNoMemory ? ENOMEM : error);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace linkharvest
