// The platform's file calls, as the text-file layer uses them. One implementation per platform
// (os_file_posix.cc, os_file_win32.cc); everything above this header is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace linkharvest {

// An open OS file: a descriptor or a HANDLE, widened to the pointer size.
using OsHandle = std::intptr_t;
// The handle value of a file variable that holds no OS file.
constexpr OsHandle kUnusedHandle = -1;

// Error codes are the platform's own positive codes (errno, GetLastError). This portable code
// stands beside them: the name exists but is no regular file (a directory, a FIFO, a device), so
// it is not opened for reading.
constexpr int kErrorNotAFile = -2;
// More portable codes (-3 is the listing's own, in os_find.h): the file is held by another
// process (a lock or a sharing mode); a page is the output file itself; the output's name is a
// block device or a socket, which is never written.
constexpr int kErrorLocked = -4;
constexpr int kErrorIsOutput = -5;
constexpr int kErrorBlockDevice = -6;
constexpr int kErrorSocket = -7;
// The system refused the memory an operation needed.
constexpr int kErrorNoMemory = -8;
// The output's name is a character device, which is never written.
constexpr int kErrorCharDevice = -9;
// The name held another file at each look than at the open that followed it: a page that is
// being replaced again and again.
constexpr int kErrorChanged = -10;
// The calling thread, in a descriptor table of its own, cannot open the file as the process's
// table could (os_out_of_descriptors() holds for it): the thread that writes the output opens it
// instead, so that this code is never reported.
constexpr int kErrorNotHere = -11;

// The words for a portable code, the same on every platform; nullptr for the system's own codes
// and for kErrorNoMemory, which each platform says in its system's words.
constexpr const char* portable_error_text(int error) {
  switch (error) {
    case kErrorNotAFile:
      return "Not a regular file";
    case kErrorLocked:
      return "In use by another process (locked)";
    case kErrorIsOutput:
      return "It is the output file";
    case kErrorCharDevice:
      return "Is a character device";
    case kErrorBlockDevice:
      return "Is a block device";
    case kErrorSocket:
      return "Is a socket";
    case kErrorChanged:
      return "Replaced while it was being opened";
    case kErrorNotHere:
      return "Cannot be opened on this thread";
    default:
      return nullptr;
  }
}

enum class OpenFor : std::uint8_t {
  kInput,   // an existing regular file, for reading
  kOutput,  // the one output file of the process, for writing (see below)
};

// Share modes: kShareNone holds the file so that no other process can open it; kShareRead lets
// others read it but not write it. An open that conflicts with another holder fails.
constexpr std::uint32_t kShareNone = 0;
constexpr std::uint32_t kShareRead = 1;

// Opens `name`. Returns the handle, or kUnusedHandle with the reason in *error. On POSIX the
// descriptor is closed on exec; on Windows the handle is inheritable. The program starts no
// process, so no open file reaches another one.
//
// The output (at most one open at a time) differs by platform:
// - POSIX: an existing regular file of that name must be one this process may write (else the
//   open fails with the system's reason and the file stays); it is locked, not written: the bytes
//   go to a new file of the same folder, which os_install() renames over the name, with the old
//   file's permission bits, owner and extended attributes (its ACL) where the file system and the
//   process allow them, never wider than the old file's, and only from an old file with one link.
//   os_discard(), a failure, or the end of the process by a signal leave the name as it was. Only
//   where the folder itself refuses new files to the process is a regular file with one link
//   written in place, emptied at the first os_write() (or at os_install() when none came), once
//   the folder's name is seen to hold it alone again. A symbolic link of that name is replaced,
//   never followed; a FIFO is written in place (its open waits for a reader, said once on standard
//   error); a character or block device, socket or directory is refused without being opened. A
//   page that is the output file (the file the name holds, or the new one) fails to open with
//   kErrorIsOutput, and any other name that is no regular file (or is an empty file of procfs or
//   sysfs, whose size says nothing of what it reads) with kErrorNotAFile; neither is opened for
//   reading, and no FIFO or device ever is. A page whose path leads into the process's descriptor
//   table (a magic link such as /proc/self/fd/N) fails with ELOOP, whichever numbers are held; one
//   that held another file at each look than at the open that followed fails with kErrorChanged.
// - Windows: the file the name holds is held without sharing, never written: the bytes go to a
//   new file of the same folder, hidden and temporary, which os_install() moves over the name.
//   os_discard(), a failure, or Ctrl+C, Ctrl+Break or the console's close leave the name as it
//   was. A symbolic or hard link of that name is replaced; a directory, a junction among them,
//   and a read-only file are refused. A second run in the folder fails as held until the move is
//   done; the move is tried again for up to a second while another program has the old file
//   open. A page that is the output file (the file the name holds, or the new one) fails to open
//   with kErrorIsOutput. Every name is opened by its literal path ("\\?\", the current folder's
//   full path, the name), never as another file or a device that Win32's path rules would make
//   of it; a name with no such path (one holding "\\", "/" or ":") fails with the system's
//   reason, and an input that is no disk file with kErrorNotAFile.
OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error);

// Opens `name` as os_open(name, OpenFor::kInput, share_mode, error) does, and sets *size to the
// file's size at the open (0 where the system cannot tell it).
OsHandle os_open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size, int* error);

// Reads up to `n` bytes. Returns the count read (0 at the end of the file), or -1 with the reason
// in *error. Interrupted calls are retried, not failures.
std::ptrdiff_t os_read(OsHandle h, void* buf, std::size_t n, int* error);

// Reads up to `n` bytes at `offset` of the file, leaving its position alone, so that several
// threads can read one file at once. Returns as os_read() does.
std::ptrdiff_t os_read_at(OsHandle h, void* buf, std::size_t n, std::uint64_t offset, int* error);

// Writes up to `n` bytes (n > 0). Returns the count written, at least 1, or -1 with the reason in
// *error. Interrupted calls are retried, not failures; a call that stores fewer bytes than asked
// is not a failure either, the caller writes the rest.
std::ptrdiff_t os_write(OsHandle h, const void* buf, std::size_t n, int* error);

// Closes `h`, a page. Returns 0, or the reason the system gave (the handle is released either
// way). The output is never closed so: it ends by os_install() or os_discard().
int os_close(OsHandle h);

// Ends the output `h` by putting what was written in place of its name (on POSIX the rename, on
// Windows the move) and closing it. Returns 0, or the reason the system gave; on a failure the
// name keeps its previous file, and the handle is released either way.
int os_install(OsHandle h);

// Closes the output `h` without putting what was written in place, where the platform can: the
// name keeps its previous file, or stays absent. Any other handle is just closed.
void os_discard(OsHandle h);

// Where the threads of the process find a page that one of them holds open, whatever descriptor
// table each has (os_own_descriptor_table()): which table its handle lies in, and which file it
// is, so that a thread of another table can open that very file again.
struct OsPagePlace {
  std::int64_t table = 0;   // 0: the process's own; otherwise the one thread's that has it
  std::int64_t thread = 0;  // a thread of that table
  OsHandle handle = kUnusedHandle;
  bool known = false;        // which file it is could be told: device and file say it
  std::uint64_t device = 0;  // the file, as the system knows it
  std::uint64_t file = 0;
};

// The place of the page `h`, open on the calling thread. Where the system cannot tell which file
// it is, no thread of another table can open it again.
OsPagePlace os_page_place(OsHandle h);

// Whether the calling thread reaches the handle of `place` as it is: its table is the same.
bool os_reaches(const OsPagePlace& place);

// Opens, in the calling thread's table, the file that the handle of `place` holds, while another
// thread holds it open: by that handle, never by a name, and checked to be the file `place` names,
// so that a handle closed meanwhile (and its number given to another file) fails with
// kErrorChanged rather than opening what it holds now, and no FIFO or device is ever opened. Takes
// no lock: the handle's own lock covers the file while it is open. Returns the handle, or
// kUnusedHandle with the reason in *error. Only where os_reaches(place) is false; on Windows never.
OsHandle os_open_again(const OsPagePlace& place, int* error);

// The text for an error code, without a line end: portable_error_text() for a portable code,
// otherwise the system's own.
std::string os_error_text(int error);

}  // namespace linkharvest
