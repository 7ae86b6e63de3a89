// A temporary directory for one test. One implementation per platform (temp_dir_posix.cc,
// temp_dir_win32.cc).
#pragma once

#include <string>

namespace linkharvest {

// Makes a new, empty directory under the system's temporary directory, named `prefix` and a unique
// tail, and removes it with all it holds when it goes. A directory left behind by an earlier test
// process is never reused.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path; empty when none could be made (a test then fails its set-up).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace linkharvest
