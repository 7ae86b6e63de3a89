// The Windows file and listing calls beneath the seams, in a temporary current directory.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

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
  EXPECT_EQ(os_close(out), 0);
  EXPECT_EQ(contents("a.htm"), "abc\r\n\x1a z");

  // Opening for output empties an existing file.
  const OsHandle again = os_open("a.htm", OpenFor::kOutput, kShareNone, &error);
  ASSERT_NE(again, kUnusedHandle) << error;
  EXPECT_EQ(os_close(again), 0);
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
      os_close(h);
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
  os_close(out);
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
