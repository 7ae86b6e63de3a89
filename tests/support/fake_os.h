// An in-memory file system behind the platform's file and listing calls, for tests. Any call can
// be made to fail or to write short. The calls may come from several threads: each runs alone.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "fault.h"
#include "platform/os_file.h"

namespace linkharvest {

struct FakeFile {
  std::string data;        // the file's bytes
  bool directory = false;  // a directory: cannot be read, and not created over
  int read_error = 0;      // when not 0: a read from `read_error_at` on fails with this code
  std::size_t read_error_at = 0;
};

struct FakeOs {
  // The files of the current directory, by name; listed in the map's order.
  std::map<std::string, FakeFile> files;
  // Asked before every call (Call::kOpen, kRead, kWrite, kClose, kFind), with the calls of all
  // threads taking turns; a non-zero answer is the error code the call fails with. Empty: every
  // call succeeds.
  FaultRule fault;
  // The most bytes one write stores; a larger write is short.
  std::size_t max_write = static_cast<std::size_t>(-1);
  // Every call made, in order, with its file name and byte count where it has them.
  std::vector<std::string> log;

  // Handles held by a process other than the one under test: name -> its share mode.
  std::map<std::string, std::uint32_t> held_elsewhere;

  // The most files open at once; an open beyond it fails with EMFILE, and os_free_descriptors()
  // counts what it leaves. An open needs descriptors_per_open of them free
  // (os_descriptors_per_open()), as the POSIX open of a page holds two for a moment.
  std::size_t descriptor_limit = static_cast<std::size_t>(-1);
  int descriptors_per_open = 1;

  // Open files.
  struct Open {
    std::string name;
    bool output;
    std::uint32_t share;
    std::size_t pos;
  };
  std::map<OsHandle, Open> open_files;
  OsHandle next_handle = 3;
};

// The fake in use, emptied by reset_fake_os().
FakeOs& fake_os();
void reset_fake_os();

}  // namespace linkharvest
