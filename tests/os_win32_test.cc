// The Windows file and listing calls beneath the seams, in a temporary current directory.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/console_event_win32.h"
#include "platform/os_file.h"
#include "platform/os_find.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

class OsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    ASSERT_NE(GetCurrentDirectoryA(sizeof previous_, previous_), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  }
  void TearDown() override { SetCurrentDirectoryA(previous_); }

  static void file(const char* name, const std::string& data) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    if (!data.empty()) WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    CloseHandle(h);
  }

  static std::string contents(const char* name) {
    int error = 0;
    const OsHandle h = os_open(name, OpenFor::kInput, kShareRead, &error);
    EXPECT_NE(h, kUnusedHandle) << error;
    std::string data;
    char buf[7];
    std::ptrdiff_t got;
    while ((got = os_read(h, buf, sizeof buf, &error)) > 0) data.append(buf, got);
    EXPECT_EQ(got, 0) << error;
    EXPECT_EQ(os_close(h), 0);
    return data;
  }

  TempDir temp_{"linkharvest-os-"};
  std::string dir_;
  char previous_[MAX_PATH + 1];
};

TEST_F(OsWin32Test, WritesAndReadsBack) {
  int error = 0;
  const OsHandle out = os_open("a.htm", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(out, kUnusedHandle) << error;
  EXPECT_EQ(os_write(out, "abc\r\n\x1a z", 8, &error), 8);
  EXPECT_EQ(os_install(out), 0);
  EXPECT_EQ(contents("a.htm"), "abc\r\n\x1a z");

  // Opening for output replaces an existing file.
  const OsHandle again = os_open("a.htm", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(again, kUnusedHandle) << error;
  EXPECT_EQ(os_install(again), 0);
  EXPECT_EQ(contents("a.htm"), "");
}

TEST_F(OsWin32Test, NamesThatAreNoFiles) {
  ASSERT_TRUE(CreateDirectoryA("dir.html", nullptr));
  int error = 0;
  EXPECT_EQ(os_open("dir.html", OpenFor::kInput, kShareRead, &error), kUnusedHandle);
  EXPECT_EQ(error, kErrorNotAFile);
  // A directory in the output's place is the system's refusal, which is reported.
  EXPECT_EQ(os_open("dir.html", OpenFor::kOutput, kShareNone, &error), kUnusedHandle);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(os_open("missing.htm", OpenFor::kInput, kShareRead, &error), kUnusedHandle);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

// A name is opened as the file system spells it. Names that Win32's path rules would make
// another file's (a trailing dot or space) or a device's (with any extension) open nothing while
// no file has them; a name with a folder or a stream in it names no entry of the folder.
TEST_F(OsWin32Test, ANameOpensOnlyTheFileItSpells) {
  file("dup.htm", "other");
  ASSERT_TRUE(CreateDirectoryA("sub", nullptr));
  file("sub\\a.htm", "other");
  const struct {
    const char* name;
    DWORD error;
  } cases[] = {
      {"dup.htm.", ERROR_FILE_NOT_FOUND},  {"dup.htm ", ERROR_FILE_NOT_FOUND},
      {"dup.htm. ", ERROR_FILE_NOT_FOUND}, {"nul.htm", ERROR_FILE_NOT_FOUND},
      {"NUL", ERROR_FILE_NOT_FOUND},       {"con.htm", ERROR_FILE_NOT_FOUND},
      {"aux.htm", ERROR_FILE_NOT_FOUND},   {"com1.txt.htm", ERROR_FILE_NOT_FOUND},
      {"sub\\a.htm", ERROR_INVALID_NAME},  {"sub/a.htm", ERROR_INVALID_NAME},
      {"dup.htm:s", ERROR_INVALID_NAME},   {"", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    int error = 0;
    const OsHandle h = os_open(c.name, OpenFor::kInput, kShareRead, &error);
    EXPECT_EQ(h, kUnusedHandle) << c.name;
    if (h != kUnusedHandle) os_close(h);
    EXPECT_EQ(error, static_cast<int>(c.error)) << c.name;
  }
}

TEST_F(OsWin32Test, ShareModes) {
  struct Case {
    DWORD access, share;  // how another handle holds the file
    OpenFor mode;
    std::uint32_t share_mode;
    bool opens;
  };
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, OpenFor::kInput, kShareRead, true},
      {GENERIC_READ, 0, OpenFor::kInput, kShareRead, false},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OpenFor::kInput, kShareRead, false},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OpenFor::kOutput, kShareNone, false},
      {GENERIC_READ, FILE_SHARE_READ, OpenFor::kInput, kShareNone, false},
  };
  for (const Case& c : cases) {
    file("p.htm", "kept");
    HANDLE holder = CreateFileA("p.htm", c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    int error = 0;
    const OsHandle h = os_open("p.htm", c.mode, c.share_mode, &error);
    EXPECT_EQ(h != kUnusedHandle, c.opens) << c.access << " " << c.share;
    if (h != kUnusedHandle) {
      if (c.mode == OpenFor::kOutput) {
        os_discard(h);
      } else {
        os_close(h);
      }
    } else {
      EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
    }
    CloseHandle(holder);
    EXPECT_EQ(contents("p.htm"), "kept");
  }

  // Held without sharing, the file cannot be opened by anyone else, not even to read.
  int error = 0;
  const OsHandle out = os_open("p.htm", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(out, kUnusedHandle) << error;
  EXPECT_EQ(CreateFileA("p.htm", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  os_install(out);
}

// The names of the folder other than "vystup.txt" and the pages, with their attributes.
std::set<std::pair<std::string, DWORD>> others() {
  std::set<std::pair<std::string, DWORD>> found;
  WIN32_FIND_DATAA w;
  HANDLE h = FindFirstFileA("*", &w);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    const std::string name = w.cFileName;
    if (name != "." && name != ".." && name != "vystup.txt" && name.find(".htm") == name.npos) {
      found.emplace(name, w.dwFileAttributes);
    }
  } while (FindNextFileA(h, &w));
  FindClose(h);
  return found;
}

TEST_F(OsWin32Test, TheOutputIsWrittenAsideAndMovedIntoPlace) {
  file("vystup.txt", "previous");
  int error = 0;
  OsHandle out = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(out, kUnusedHandle) << error;
  EXPECT_EQ(os_write(out, "new\r\n", 5, &error), 5);
  // Beside it, a hidden file that no page pattern matches: a digit after its last dot.
  const auto aside = others();
  ASSERT_EQ(aside.size(), 1u);
  const std::string temp = aside.begin()->first;
  EXPECT_EQ(temp.rfind(".vystup.txt.", 0), 0u) << temp;
  EXPECT_EQ(temp.size(), std::string(".vystup.txt.").size() + 6) << temp;
  EXPECT_TRUE(temp[12] >= '0' && temp[12] <= '9') << temp;
  // (It is made temporary too, which Wine does not keep.)
  EXPECT_NE(aside.begin()->second & FILE_ATTRIBUTE_HIDDEN, 0u);
  // Either name as a page is the output, however it is shared.
  for (const char* name : {"vystup.txt", temp.c_str()}) {
    EXPECT_EQ(os_open(name, OpenFor::kInput, kShareRead, &error), kUnusedHandle) << name;
    EXPECT_EQ(error, kErrorIsOutput) << name;
  }
  os_discard(out);
  EXPECT_EQ(contents("vystup.txt"), "previous");
  EXPECT_TRUE(others().empty());

  out = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(out, kUnusedHandle) << error;
  EXPECT_EQ(os_write(out, "new\r\n", 5, &error), 5);
  EXPECT_EQ(os_install(out), 0);
  EXPECT_EQ(contents("vystup.txt"), "new\r\n");
  EXPECT_TRUE(others().empty());
  EXPECT_EQ(GetFileAttributesA("vystup.txt") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY),
            0u);
}

TEST_F(OsWin32Test, OutputsThatCannotBeReplaced) {
  // A read-only file is not replaced; a run in the folder keeps a second one out, whether or not
  // there is a file to hold.
  file("vystup.txt", "previous");
  ASSERT_TRUE(SetFileAttributesA("vystup.txt", FILE_ATTRIBUTE_READONLY));
  int error = 0;
  EXPECT_EQ(os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error), kUnusedHandle);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesA("vystup.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(contents("vystup.txt"), "previous");
  EXPECT_TRUE(others().empty());

  for (const bool existing : {true, false}) {
    if (!existing) {
      ASSERT_TRUE(DeleteFileA("vystup.txt"));
    }
    const OsHandle out = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
    ASSERT_NE(out, kUnusedHandle) << error;
    // The folder's mutex belongs to the thread that opened; another thread is another run.
    int second = 0;
    std::thread([&] {
      EXPECT_EQ(os_open("vystup.txt", OpenFor::kOutput, kShareNone, &second), kUnusedHandle);
    }).join();
    EXPECT_EQ(second, kErrorLocked) << existing;
    EXPECT_EQ(os_install(out), 0);
    EXPECT_EQ(contents("vystup.txt"), "");
    EXPECT_EQ(others().size(), 0u);
  }
}

// Ctrl+C, Ctrl+Break and the console's close run the handler on a thread of their own while the
// run goes on; the handler drops the output, then ends the process. The drop is called here as
// the handler calls it, whatever the event (the end to end test of Ctrl+C is
// interrupt_win32_test.sh).
TEST_F(OsWin32Test, AConsoleEventDropsTheNewOutput) {
  for (int event = 0; event < 2; ++event) {
    file("vystup.txt", "previous");
    int error = 0;
    const OsHandle out = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
    ASSERT_NE(out, kUnusedHandle) << error;
    EXPECT_EQ(os_write(out, "new\r\n", 5, &error), 5);
    drop_output_on_console_event();
    if (event == 1) drop_output_on_console_event();  // a second event while the first is handled
    EXPECT_EQ(os_write(out, "more", 4, &error), 4) << "a writer goes on undisturbed";
    EXPECT_NE(os_install(out), 0);
    EXPECT_EQ(contents("vystup.txt"), "previous") << event;
    EXPECT_TRUE(others().empty()) << event;
  }
  // After the move, and with no output open, there is nothing to drop.
  int error = 0;
  const OsHandle out = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(out, kUnusedHandle) << error;
  EXPECT_EQ(os_write(out, "new\r\n", 5, &error), 5);
  EXPECT_EQ(os_install(out), 0);
  drop_output_on_console_event();
  EXPECT_EQ(contents("vystup.txt"), "new\r\n");
}

TEST_F(OsWin32Test, ErrorTextsAreBareReasons) {
  EXPECT_EQ(os_error_text(kErrorNotAFile), "Not a regular file");
  const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                       ERROR_DISK_FULL, 0x2000ABCD};
  for (const int code : codes) {
    const std::string text = os_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), '.') << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code << ": " << text;
  }
}

TEST_F(OsWin32Test, Listing) {
  FindData data;
  int error = 0;
  EXPECT_EQ(os_find_first("*.htm*", &data, &error), kNoFindHandle);
  EXPECT_EQ(error, kErrorNoMoreEntries);

  file("a.htm", "12345");
  file("b.txt", "");
  ASSERT_TRUE(CreateDirectoryA("dir.html", nullptr));
  std::set<std::string> names;
  const FindHandle h = os_find_first("*.htm*", &data, &error);
  ASSERT_NE(h, kNoFindHandle) << error;
  do {
    names.insert(data.file_name);
    const bool dir = std::string(data.file_name) == "dir.html";
    EXPECT_EQ((data.attributes & kAttrDirectory) != 0, dir) << data.file_name;
    if (!dir) {
      EXPECT_EQ(data.size, 5u);
    }
  } while (os_find_next(h, &data, &error));
  EXPECT_EQ(error, kErrorNoMoreEntries);
  os_find_close(h);
  EXPECT_EQ(names, (std::set<std::string>{"a.htm", "dir.html"}));
}

}  // namespace
}  // namespace linkharvest
