// A PosixCalls table for tests: every call goes on to the system, is counted by kind and checked
// against the descriptors and listings it opened, and one call can be made to fail or to be
// interrupted; reads and writes can be made short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault.h"

namespace linkharvest {

// Calls on a name are counted under that name; an unnamed file (O_TMPFILE) is kUnnamedFile, and
// close_range, on the calling thread's descriptor table, kDescriptorTable.
inline constexpr char kUnnamedFile[] = "(unnamed file)";
inline constexpr char kDescriptorTable[] = "(descriptor table)";

// Where the fault struck.
struct Hit {
  bool happened = false;
  std::string file;           // the name the call was on: a file, or the listed directory
  std::uint64_t offset = 0;   // read and write: the bytes that descriptor moved before the call;
                              // pread: the offset it reads at
  bool through_proc = false;  // the call named the file by its descriptor under /proc/self/fd
  int open_flags = 0;         // open: the flags it was called with
  std::string path;           // open, openat: the path named (openat: its folder's, "/", the name)
};

// What openat2(2) does with the flag that opens nothing but a regular file (bit 32 of
// open_how.flags), whatever the kernel under the test knows of it.
enum class RegularFlag : std::uint8_t {
  kKernel,     // passed on to the kernel as it is
  kHonoured,   // honoured as a kernel that has it would: anything else fails with EFTYPE (134)
  kUnknown,    // refused with EINVAL, as a kernel without it does
  kNoOpenat2,  // openat2 itself fails with ENOSYS, as on a kernel before it
};

// Installs itself as posix_calls for its lifetime and restores the system's calls afterwards.
// One at a time; the calls may come from several threads.
class FaultyPosixCalls {
 public:
  FaultyPosixCalls();
  ~FaultyPosixCalls();
  FaultyPosixCalls(const FaultyPosixCalls&) = delete;
  FaultyPosixCalls& operator=(const FaultyPosixCalls&) = delete;

  // Set before the run: the one call that is made to fail (fault.h). It fails before it has any
  // effect, except that a close or closedir releases what it closes first, as Linux does whatever
  // it reports. EINTR makes it an interrupted call, which the caller is expected to repeat.
  Fault fault;
  // Makes every open of an unnamed file (O_TMPFILE) fail as a file system without them does.
  bool refuse_unnamed_files = false;
  // When not 0: every open that would make a file (O_CREAT, O_TMPFILE) fails with this error, as
  // in a folder that refuses new files; folder_refuses_writes makes faccessat say so too (EACCES
  // for W_OK), as the kernel does for a folder the process may not write.
  int refuse_new_files = 0;
  bool folder_refuses_writes = false;
  // Runs before each call is counted, with its kind and the name it is counted under, under the
  // table's lock: it may change the folder through the system's own calls, never through the
  // table.
  std::function<void(Call, const std::string&)> before;
  // How openat2 meets the flag that opens regular files only (see RegularFlag).
  RegularFlag regular_flag = RegularFlag::kKernel;
  // Makes every open under /proc fail with ENOENT, as where /proc is not mounted.
  bool hide_proc = false;
  // When set, every open of a file by its descriptor under /proc/self/fd opens this file instead,
  // as a /proc that is no procfs may.
  std::string proc_stand_in;
  // When set, called before each open of a name (not through /proc), so that a test can change
  // what the name holds between a look and an open. It must not call through the table.
  std::function<void(const std::string& name, std::uint64_t flags)> before_open;
  // Given the bytes a read or write asks to move, the bytes it moves (at least 1 of n > 0);
  // empty: all of them.
  std::function<std::size_t(std::size_t)> shorten_read, shorten_write;
  // Asked before each open (open, openat, openat2), under the table's lock, with the name it is
  // counted under and the names open through the table now: a non-zero answer fails it with that
  // error (an outside limit of descriptors that the run's own count cannot see). It must not call
  // through the table.
  std::function<int(const std::string& file, const std::vector<std::string>& open)> refuse_open;
  // Asked before each open (open, openat, openat2), under the table's lock, with the path it names
  // (an openat's: its folder's name, a slash and the name): a non-zero answer fails it with that
  // error. It must not call through the table.
  std::function<int(const std::string& path)> refuse_path;
  // Told after each open that succeeded, under the table's lock: the name it is counted under. It
  // must not call through the table.
  std::function<void(const std::string& file)> after_open;
  // Asked before each read or pread, outside the table's lock, so that it may wait there: the
  // name, the offset the read starts at (as Hit::offset counts it) and the bytes it asks for,
  // before shorten_read. A non-zero answer fails the read with that error, the file untouched.
  std::function<int(const std::string& file, std::uint64_t offset, std::size_t n)> before_read;
  // The same for each write, before shorten_write.
  std::function<int(const std::string& file, std::uint64_t offset, std::size_t n)> before_write;

  // What the run did.
  int count(Call c) const { return counts_[static_cast<int>(c)]; }
  Hit hit;
  std::size_t largest_read_asked = 0;         // the most bytes one read asked for
  std::size_t largest_write_asked = 0;        // the most bytes one write asked to store
  std::vector<std::string> listed;            // the names readdir delivered, in order
  std::vector<std::string> opened;            // the names of the opens that succeeded, in order
  std::vector<std::string> opened_after_hit;  // names opened once the fault had struck
  std::vector<std::string> opened_fifos;      // names whose open (not O_PATH) reached a FIFO
  // The opens of a file by its descriptor in a thread's table (/proc/self/task/TID/fd/N), which
  // open a page that thread holds again: its name, and the thread that opened it.
  std::vector<std::pair<std::string, std::thread::id>> opened_again;
  int writes_after_hit = 0;  // writes made once the fault had struck
  // Calls on a descriptor or listing that was not open through this table (or no longer was).
  std::vector<std::string> misuse;
  // The names still open through this table, descriptors and listings alike.
  std::vector<std::string> still_open() const;

 private:
  friend struct FaultyCallsAccess;
  int counts_[kCallKinds] = {};
};

}  // namespace linkharvest
