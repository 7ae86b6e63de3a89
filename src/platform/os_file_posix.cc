// Files on POSIX. Share modes are flock(2) locks taken without waiting: an exclusive lock for
// kShareNone, a shared one for kShareRead, so that a refused lock is the sharing violation that
// fails an open. Scripts can hold a file the same way with flock(1).
//
// The output's name lies in a folder the run reads and does not own, so the name is never
// followed and the file it holds is never written: the new output is a file of its own in the
// folder, given the name by rename(2) once all of it is written. A reader of the name sees the
// previous file or the new one, whole; a link named so is replaced, whatever it points to stays
// as it was. The new file is an unnamed O_TMPFILE file where the file system has them, so that
// nothing is left behind however the process ends; elsewhere it is named ".NAME.XXXXXX" (no page
// name matches it) and removed on SIGINT, SIGTERM and SIGHUP.
//
// Two runs never write the output together: a run holds the folder itself and the file the
// name holds (when it is one) with exclusive locks from its start until the new file has its
// name. The folder's lock settles runs that find no file to lock, or find a file that another run
// is just replacing; the file's lock is the one that `flock NAME ...` scripts take.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/os_calls_posix.h"
#include "platform/os_file.h"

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
  int fd = -1;            // where the bytes go: the new file, or a FIFO or device written in place
  int old_fd = -1;        // the regular file the name held, locked; -1 when there was none
  int folder_fd = -1;     // the folder, locked; -1 where it cannot be opened for reading
  bool in_place = false;  // fd is the named FIFO or device itself
  bool unnamed = false;   // fd is an O_TMPFILE file, nameless until it is installed
  const char* name = nullptr;
  FileId old_id;  // the file the name held
  FileId new_id;  // the file the bytes go to
};
// Global: the process has one output, and a page opened on any thread is checked against it.
Output output;

// The new file's temporary name, for the signal handler too: set in full before temp_named.
// Global because the handler has nothing else to find it by.
char temp_name[320];
volatile std::sig_atomic_t temp_named = 0;

// The end of the process by one of these signals first removes the temporary name, then takes
// the signal's own course. A signal the process was started ignoring stays ignored.
void remove_temp_and_end(int sig) {
  if (temp_named) ::unlink(temp_name);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void guard_temp_name() {
  static bool guarded = false;  // the handlers are the process's: installed once
  if (guarded) return;
  guarded = true;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    struct sigaction now {};
    now.sa_handler = remove_temp_and_end;
    sigemptyset(&now.sa_mask);
    now.sa_flags = SA_RESTART;
    ::sigaction(sig, &now, nullptr);
  }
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

// The new file, in the folder, with the permission bits and owner of `old` when there is one.
OsHandle open_new(Output& o, const struct stat* old, int* error) {
  o.fd = retried([] { return posix_calls.open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
  o.unnamed = o.fd >= 0;
  // A file system without unnamed files refuses them with one of these (EISDIR: a kernel that
  // does not know the flag).
  if (o.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    guard_temp_name();
    for (int attempt = 0; attempt < 100; ++attempt) {
      choose_temp_name(o.name);
      o.fd = retried([] {
        return posix_calls.open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
      });
      if (o.fd >= 0) {
        temp_named = 1;
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  if (o.fd < 0) return refuse(o, errno, error);

  struct stat st;
  if (retried([&] { return posix_calls.fstat(o.fd, &st); }) != 0) return refuse(o, errno, error);
  if (old != nullptr) {
    // The owner first, as changing it may clear set-id bits; a process that may not give the
    // file the old owner (or group) keeps its own, as sed -i does. The new file's own owner and
    // group are what it got, which a set-group-ID folder decides as much as the process.
    mode_t mode = old->st_mode & 07777;
    if (old->st_uid != st.st_uid || old->st_gid != st.st_gid) {
      if (retried([&] { return posix_calls.fchown(o.fd, old->st_uid, old->st_gid); }) != 0) {
        retried([&] { return posix_calls.fchown(o.fd, static_cast<uid_t>(-1), old->st_gid); });
        // The set-ID bits were chosen for the old owner: a file of the run's own with another's
        // set-ID bits would run as this user the bytes that the folder's pages chose.
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      }
    }
    if (retried([&] { return posix_calls.fchmod(o.fd, mode); }) != 0) {
      return refuse(o, errno, error);
    }
  }
  o.new_id = id_of(st);
  output = o;
  return o.fd;
}

// A FIFO or character device of the name, written in place: a FIFO's open waits for its reader,
// as a shell's redirection does.
OsHandle open_in_place(Output& o, bool fifo, int* error) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (fifo ? 0 : O_NONBLOCK);
  o.fd = retried([&] { return posix_calls.open(o.name, flags, 0); });
  if (o.fd < 0) return refuse(o, errno, error);
  struct stat st;
  if (retried([&] { return posix_calls.fstat(o.fd, &st); }) != 0) return refuse(o, errno, error);
  // The name may have changed hands between the look and the open.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return refuse(o, unsuitable_output(st), error);
  }
  if (retried([&] { return posix_calls.flock(o.fd, LOCK_EX | LOCK_NB); }) != 0) {
    return refuse(o, lock_failure(errno), error);
  }
  // A device is written in blocking mode.
  if (!fifo) fcntl(o.fd, F_SETFL, fcntl(o.fd, F_GETFL) & ~O_NONBLOCK);
  o.in_place = true;
  o.new_id = id_of(st);
  output = o;
  return o.fd;
}

OsHandle open_output(const char* name, int* error) {
  Output o;
  o.name = name;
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

  struct stat st;
  if (retried([&] { return posix_calls.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno != ENOENT) return refuse(o, errno, error);
    return open_new(o, nullptr, error);
  }
  if (S_ISLNK(st.st_mode)) return open_new(o, nullptr, error);  // replaced, not followed
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    return open_in_place(o, S_ISFIFO(st.st_mode), error);
  }
  if (!S_ISREG(st.st_mode)) return refuse(o, unsuitable_output(st), error);

  // The file the name holds is locked, through a descriptor that writes nothing to it. It is
  // opened for writing where it may be, as some file systems (NFS) lock only such descriptors.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  o.old_fd = retried([&] { return posix_calls.open(name, O_WRONLY | flags, 0); });
  if (o.old_fd < 0 && (errno == EACCES || errno == EPERM || errno == ETXTBSY || errno == EROFS)) {
    o.old_fd = retried([&] { return posix_calls.open(name, O_RDONLY | flags, 0); });
  }
  if (o.old_fd < 0) return refuse(o, errno, error);
  if (retried([&] { return posix_calls.fstat(o.old_fd, &st); }) != 0) {
    return refuse(o, errno, error);
  }
  if (!S_ISREG(st.st_mode)) return refuse(o, unsuitable_output(st), error);
  if (retried([&] { return posix_calls.flock(o.old_fd, LOCK_EX | LOCK_NB); }) != 0) {
    return refuse(o, lock_failure(errno), error);
  }
  o.old_id = id_of(st);
  return open_new(o, &st, error);
}

bool is_output(const struct stat& st) {
  return is(output.old_id, st) || is(output.new_id, st);
}

OsHandle fail_open(int fd, int reason, int* error) {
  posix_calls.close(fd);
  *error = reason;
  return kUnusedHandle;
}

// A page: looked at before it is opened, so that a FIFO, socket or device is never opened (a
// writer waiting at a FIFO would be let through) and the output is never read.
OsHandle open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size, int* error) {
  struct stat st;
  if (retried([&] { return posix_calls.fstatat(AT_FDCWD, name, &st, 0); }) != 0) {
    *error = errno;
    return kUnusedHandle;
  }
  if (is_output(st) || !S_ISREG(st.st_mode)) {
    *error = is_output(st) ? kErrorIsOutput : kErrorNotAFile;
    return kUnusedHandle;
  }
  // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the look.
  const int fd = retried(
      [&] { return posix_calls.open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0); });
  if (fd < 0) {
    *error = errno;
    return kUnusedHandle;
  }
  if (retried([&] { return posix_calls.fstat(fd, &st); }) != 0) return fail_open(fd, errno, error);
  if (is_output(st)) return fail_open(fd, kErrorIsOutput, error);
  if (!S_ISREG(st.st_mode)) return fail_open(fd, kErrorNotAFile, error);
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
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", o.fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    choose_temp_name(o.name);
    guard_temp_name();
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
    if (o.unnamed) reason = name_unnamed(o);
    // The new file is closed before it takes the name: a close that fails may have lost bytes.
    if (posix_calls.close(o.fd) != 0 && errno != EINTR && reason == 0) reason = errno;
    o.fd = -1;
    if (reason == 0 && retried([&] { return posix_calls.rename(temp_name, o.name); }) != 0) {
      reason = errno;
    }
    if (reason == 0) temp_named = 0;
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
