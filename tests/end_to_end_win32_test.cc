// The cases only the Windows program runs: the built program through CreateProcessA with raw
// command lines, in temporary directories of pages, with the search order and share modes of the
// system; "vystup.txt" is compared byte for byte. Other processes' handles are played by handles
// of this test process, which the program does not inherit. Also this platform's facts for the
// cases both programs run (end_to_end_test.cc). Like the program, this test declares the UTF-8
// code page in its manifest: names, command lines and messages are UTF-8.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "end_to_end.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

// The system's reason for `code` as the program words it: without the full stop and line end.
std::string reason(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  return std::string(text, n);
}

// A handle that another process would hold; closed when the holder goes.
class Holder {
 public:
  Holder(const std::string& path, DWORD access, DWORD share)
      : h_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  }
  ~Holder() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  HANDLE h_;
};

Holding reading_holder(const char* name, DWORD share) {
  return {name, [share](const std::string& path) -> std::shared_ptr<void> {
            return std::make_shared<Holder>(path, GENERIC_READ, share);
          }};
}

// The host's path of a Windows path under Wine, or "" where the program runs on Windows itself.
std::string unix_path(const std::string& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_file_name == nullptr) return "";
  std::wstring wide(path.size() + 1, L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(),
                                                           static_cast<int>(wide.size()))));
  char* name = unix_file_name(wide.c_str());
  if (name == nullptr) return "";
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Whether the folder of `path` lists an entry of its name (which holds for a link whatever it
// points to).
bool listed(const std::string& path) {
  WIN32_FIND_DATAA w;
  HANDLE h = FindFirstFileA(path.c_str(), &w);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

// Starts the host's program `program` (its path on drive Z:) with `line`, as Wine starts any
// program of the host, and waits until `path` is listed (`appears`) or no longer is. Wine's
// handle of a host program neither waits for its end nor tells its status: the test waits for
// what it does, giving up after a minute.
void run_host_program(const char* program, std::string line, const std::string& path,
                      bool appears) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(
      CreateProcessA(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int wait = 0; listed(path) != appears; ++wait) {
    ASSERT_LT(wait, 6000) << line;
    Sleep(10);
  }
}

// Makes `name` a symbolic link to `target`. Wine's CreateSymbolicLinkA reports success and makes
// nothing; there the host's ln(1) makes the link.
void make_symbolic_link(const std::string& target, const std::string& name) {
  const std::string link = unix_path(name);
  if (link.empty()) {
    ASSERT_TRUE(CreateSymbolicLinkA(name.c_str(), target.c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << GetLastError();
    return;
  }
  std::string unix_target = target;
  for (char& c : unix_target) c = c == '\\' ? '/' : c;
  run_host_program("Z:\\bin\\ln", "ln -s \"" + unix_target + "\" \"" + link + "\"", name, true);
}

// The wide form of `text`, in the code page of the "A" calls.
std::wstring wide(const std::string& text) {
  std::wstring w(text.size() + 1, L'\0');
  w.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, w.data(), static_cast<int>(w.size()))));
  if (!w.empty()) w.pop_back();  // the terminating zero
  return w;
}

// Makes the file at `path` hold `data` under the very name its last part spells: opened by the
// path that Win32 does not rewrite, "\\?\", the folder's full path and the name.
void write_literal_file(const std::string& path, const std::string& data) {
  const std::size_t cut = path.find_last_of('\\');
  ASSERT_NE(cut, std::string::npos) << path;
  wchar_t folder[MAX_PATH * 4];
  const DWORD n =
      GetFullPathNameW(wide(path.substr(0, cut)).c_str(), MAX_PATH * 4, folder, nullptr);
  ASSERT_TRUE(n > 0 && n < MAX_PATH * 4) << path;
  const std::wstring literal =
      L"\\\\?\\" + std::wstring(folder, n) + L"\\" + wide(path.substr(cut + 1));
  HANDLE h = CreateFileW(literal.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  DWORD put = 0;
  const BOOL written =
      data.empty() || WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(written && put == data.size()) << path;
}

// The names the system's search yields for "*.htm*" in `dir`, in its order, directories left out.
std::vector<std::string> listed_pages(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA w;
  HANDLE h = FindFirstFileA((dir + "\\*.htm*").c_str(), &w);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if ((w.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(w.cFileName);
  } while (FindNextFileA(h, &w));
  FindClose(h);
  return names;
}

}  // namespace

const EndToEndPlatform& end_to_end_platform() {
  static const EndToEndPlatform facts = [] {
    EndToEndPlatform p;
    p.program = LINKHARVEST_PROGRAM;
    p.fixtures = LINKHARVEST_FIXTURES;
    p.windows = true;
    p.separator = "\\";
    // Printed as Windows programs print, each line ending in CR LF.
    p.help = console_text(help_text(true), true);
    p.version = "linkharvest " LINKHARVEST_EXPECTED_VERSION "\r\n";
    p.output_is_a_directory = reason(ERROR_ACCESS_DENIED);
    p.held_elsewhere = "In use by another process (locked)";
    p.page_is_the_output = "It is the output file";
    // A hard link: a second name of the same file, which the run then holds without sharing.
    p.second_name = [](const std::string& existing, const std::string& name) {
      ASSERT_TRUE(CreateHardLinkA(name.c_str(), existing.c_str(), nullptr)) << GetLastError();
    };
    p.literal_file = write_literal_file;
    p.symbolic_link = make_symbolic_link;
    // Wine opens the file a symbolic link points to even when asked for the link itself.
    p.output_link_is_followed = !unix_path("C:\\").empty();
    p.pages_in_order = listed_pages;
    // Read by another process, whatever it shares: the output is held without sharing.
    p.output_holders = {
        reading_holder("SharingNothing", 0),
        reading_holder("SharingReading", FILE_SHARE_READ),
        reading_holder("SharingReadingAndWriting", FILE_SHARE_READ | FILE_SHARE_WRITE),
        reading_holder("SharingAll", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
    };
    p.processors = {{"AllProcessors", {}}};
    return p;
  }();
  return facts;
}

namespace {

class EndToEndTest : public EndToEndFixture, public ::testing::Test {
 protected:
  void SetUp() override { make_dir(); }

  // Runs the program with `command_line` as its raw command line.
  ProgramResult run_line(const std::string& command_line) {
    return run_command({.words = {platform_.program}, .line = command_line});
  }
  // Runs the program with `arguments` after its quoted name.
  ProgramResult run(const std::string& arguments = "") {
    return run_line("\"" + platform_.program + "\"" + arguments);
  }
  std::vector<std::string> listed_pages() const { return linkharvest::listed_pages(dir_); }
};

// A page with one link: to `name` followed by ".x".
std::string link_page(const std::string& name) {
  return "<a href=\"" + name + ".x\">";
}

TEST_F(EndToEndTest, RawCommandLines) {
  page("p.htm",
       "<a href=\"x.html\"><a href=\"#top\"><a href=\"http://A B\"><a href=\"it's\">"
       "<a href=\"\xe9.x\"><a href=\"\xc3\xa9.x\"><a href=\"a\\b.x\"><a href=\"t\tb\">");
  const std::string program = "\"" + platform_.program + "\"";
  const std::string dotted = "x.html\r\n\xe9.x\r\n\xc3\xa9.x\r\na\\b.x\r\n";
  struct Case {
    std::string line;  // the whole command line, the program's name first
    std::string expected;
  };
  const Case cases[] = {
      {program, dotted},
      {program + " \"\"", dotted},
      {program + " \"\"\"\"", dotted},
      {program + " #", "#top\r\n"},
      {program + "\t\x01#\x01x", "#top\r\n"},
      {program + " \"http://a b\" ignored", "http://A B\r\n"},
      {program + " http\"://a \"b", "http://A B\r\n"},
      {program + " \"http://a\"\" b\"", "http://A B\r\n"},
      {program + " \"t\tb\"", "t\tb\r\n"},
      {program + " it'", "it's\r\n"},
      {program + " a\\b", "a\\b.x\r\n"},
      {program + " a\\\"b", "a\\b.x\r\n"},
      // The command line comes in UTF-8: "\xc3\xa9" is e with an acute accent; its capital
      // does not match, as only ASCII letters are compared regardless of case.
      {program + " \xc3\xa9", "\xc3\xa9.x\r\n"},
      {program + " \xc3\x89", ""},
      {program + " " + std::string(255, 'x') + "!", ""},
      // The first word is the name as typed; it need not be the program's.
      {"any\" name\" #", "#top\r\n"},
      {"\"\" #", "#top\r\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = run_line(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.errors, "") << c.line;
    EXPECT_EQ(output(), c.expected) << c.line;
  }
}

TEST_F(EndToEndTest, PagesInTheOrderOfTheSearch) {
  const std::vector<std::string> names = {"b.htm",        "A.html",      "a.htm",
                                          "_.htm",        "c.HTM",       "zz.htm",
                                          "\xc3\xa9.htm", ".hidden.htm", "system.htm"};
  for (const std::string& n : names) page(n, link_page(n));
  SetFileAttributesA(path("system.htm").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  fs::create_directory(path("dir.html"));
  page("d.txt", link_page("d.txt"));
  const std::vector<std::string> listed = listed_pages();
  EXPECT_EQ(listed.size(), names.size());
  std::string expected;
  for (const std::string& n : listed) expected += n + ".x\r\n";
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), expected);
}

// Names that the ANSI code pages cannot spell (Czech and Japanese letters, here in UTF-8) are
// read through the program's UTF-8 code page: each page is harvested, a mask in such letters
// selects, and a page that fails is named as it is spelled.
TEST_F(EndToEndTest, NamesBeyondTheAnsiCodePage) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)) << "the test's manifest sets no UTF-8 code page";
  const std::string czech = "p\xc5\x99\x65hled.html";            // prehled with r caron
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac.html";  // two kanji: Japan
  const std::string accented = "\xc3\xa9t\xc3\xa9.htm";          // ete with acute accents
  for (const std::string& n : {czech, japanese, accented}) page(n, link_page(n));
  std::string all;
  for (const std::string& n : listed_pages()) all += n + ".x\r\n";
  ASSERT_EQ(listed_pages().size(), 3u);

  ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), all);

  r = run(" \xe6\x97\xa5");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(output(), japanese + ".x\r\n");

  for (const std::string& held : {czech, japanese}) {
    std::string expected;
    for (const std::string& n : listed_pages()) {
      if (n != held) expected += n + ".x\r\n";
    }
    const Holder holder(path(held), GENERIC_READ, 0);
    r = run();
    EXPECT_EQ(r.status, 1) << held;
    EXPECT_EQ(r.errors, std::string(kMessagePrefix) + "cannot open '" + held +
                            "': In use by another process (locked)\n");
    EXPECT_EQ(output(), expected) << held;
  }
}

TEST_F(EndToEndTest, PagesHeldByOthers) {
  struct Case {
    DWORD access, share;  // how another process holds b.htm
    bool readable;        // whether the program can still read it
  };
  const Case cases[] = {
      {GENERIC_READ, 0, false},
      {GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  page("a.htm", link_page("a.htm"));
  page("b.htm", link_page("b.htm"));
  page("c.htm", link_page("c.htm"));
  for (const Case& c : cases) {
    const Holder holder(path("b.htm"), c.access, c.share);
    const ProgramResult r = run();
    std::string expected;
    for (const std::string& n : listed_pages()) {
      if (n != "b.htm" || c.readable) expected += n + ".x\r\n";
    }
    EXPECT_EQ(output(), expected) << c.access << " " << c.share;
    if (c.readable) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.errors, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.errors, std::string(kMessagePrefix) +
                              "cannot open 'b.htm': In use by another process (locked)\n");
    }
  }
}

// A disk that fills while the output is written: drive R:, a tmpfs of 64 KiB that the test
// command mounts and shows to the prefix (scripts/wine-drive). The page fits; the output beside
// the previous one does not. The previous output stays, and nothing is left beside it.
TEST_F(EndToEndTest, AFullDiskKeepsThePreviousOutput) {
  if (GetDriveTypeA("R:\\") == DRIVE_NO_ROOT_DIR) {
    GTEST_SKIP() << "no drive R: (a tmpfs mounted by the test command as root)";
  }
  dir_ = "R:\\pages-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << GetLastError();
  std::string links;
  for (int i = 0; i < 400; ++i) links += "<a href=\"" + std::string(80, 'x') + ".html\">";
  page("a.htm", links);
  page("vystup.txt", "previous\r\n");
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kMessagePrefix) +
                          "cannot write 'vystup.txt': " + reason(ERROR_DISK_FULL) + "\n");
  EXPECT_EQ(output(), "previous\r\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.htm", "vystup.txt"}));
  fs::remove_all(dir_);
}

// Whether the folder holds a new output that is not yet in place.
bool writing_aside(const std::string& dir) {
  WIN32_FIND_DATAA w;
  HANDLE h = FindFirstFileA((dir + "\\.vystup.txt.*").c_str(), &w);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

// The number of pages of a StalledRun: their messages are more than a pipe of 4 KiB takes.
constexpr int kStallingPages = 2000;

// A run of the program in a folder, kept mid-way while the test goes on: the folder's pages
// held0.htm... are held by the test without sharing, and the run's message for each goes to its
// standard error, a pipe that no one reads until go_on(). Once started, the run has its new
// output open: the folder's mutex is owned, and the old vystup.txt, if any, is held.
class StalledRun {
 public:
  StalledRun(const std::string& program, const std::string& dir) {
    for (int i = 0; i < kStallingPages; ++i) {
      const std::string name = dir + "\\held" + std::to_string(i) + ".htm";
      write_file(name, "");
      held_.push_back(std::make_unique<Holder>(name, GENERIC_READ, 0));
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inherit, 4096)) {
      ADD_FAILURE() << "cannot make a pipe: " << GetLastError();
      return;
    }
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = write_end;
    std::string line = "\"" + program + "\"";
    const bool started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, dir.c_str(), &si, &process_) != 0;
    CloseHandle(write_end);
    if (!started) {
      ADD_FAILURE() << "cannot start " << program << ": " << GetLastError();
      return;
    }
    // The run has its output open once its new file is there; it cannot end before the pipe is
    // read. The wait gives up after a minute.
    for (int wait = 0; !writing_aside(dir); ++wait) {
      if (wait == 6000) {
        ADD_FAILURE() << "the run never opened its output";
        return;
      }
      Sleep(10);
    }
    started_ = true;
  }
  ~StalledRun() {
    if (process_.hProcess != nullptr && !finished_) finish();
  }
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  bool started() const { return started_; }

  // Lets the run go on to its end: its standard error is read from now on.
  void go_on() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(read_end_, buf, sizeof buf, &got, nullptr) && got > 0)
        errors_.append(buf, got);
    });
  }

  // Whether the run has ended.
  bool ended() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }

  // Lets the run go on and waits for its end (a minute at most): its status and standard error.
  ProgramResult finish() {
    finished_ = true;
    ProgramResult r;
    if (process_.hProcess == nullptr) return r;
    go_on();
    EXPECT_EQ(WaitForSingleObject(process_.hProcess, 60000), WAIT_OBJECT_0);
    reader_.join();
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    CloseHandle(read_end_);
    r.status = static_cast<int>(status);
    r.errors = errors_;
    return r;
  }

 private:
  std::vector<std::unique_ptr<Holder>> held_;
  HANDLE read_end_ = nullptr;
  PROCESS_INFORMATION process_ = {};
  bool started_ = false;
  bool finished_ = false;
  std::thread reader_;
  std::string errors_;  // written by reader_ until it is joined
};

// A second run while a first one writes the output fails as held and changes nothing, whether
// or not there is a vystup.txt to hold.
TEST_F(EndToEndTest, ASecondRunWhileOneWritesFailsAsHeld) {
  page("a.htm", link_page("a.htm"));
  for (const bool existing : {false, true}) {
    if (existing) page("vystup.txt", "previous\r\n");
    StalledRun first(platform_.program, dir_);
    ASSERT_TRUE(first.started());

    const ProgramResult second = run();
    EXPECT_EQ(second.status, 1) << existing;
    EXPECT_EQ(second.errors, std::string(kMessagePrefix) +
                                 "cannot create 'vystup.txt': In use by another process (locked)\n")
        << existing;
    EXPECT_EQ(fs::exists(path("vystup.txt")), existing);

    const ProgramResult r = first.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), kStallingPages) << existing;
    EXPECT_EQ(output(), "a.htm.x\r\n") << existing;
    EXPECT_FALSE(writing_aside(dir_));
  }
}

// A program that looks at vystup.txt (for its attributes alone, as indexers and virus scanners
// do, which the run's hold does not keep out) or opens it in the moment between the hold's end
// and the move, and lets go soon, costs the run nothing: the move is tried again. The look is
// held from before the run until another open of vystup.txt succeeds, the state in which the
// run has let go of its hold to move its new file.
TEST_F(EndToEndTest, AProgramLookingAtTheOutputOnlyDelaysTheMove) {
  page("a.htm", link_page("a.htm"));
  page("vystup.txt", "previous\r\n");
  auto look = std::make_unique<Holder>(path("vystup.txt"), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  StalledRun run(platform_.program, dir_);
  ASSERT_TRUE(run.started());
  run.go_on();
  for (;;) {
    HANDLE reader = CreateFileA(path("vystup.txt").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader != INVALID_HANDLE_VALUE) {
      CloseHandle(reader);
      break;
    }
    if (run.ended()) break;
    Sleep(1);
  }
  look.reset();
  const ProgramResult r = run.finish();
  EXPECT_EQ(r.status, 1);  // the held pages
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), kStallingPages);
  EXPECT_EQ(r.errors.find("vystup.txt"), std::string::npos) << r.errors.substr(0, 200);
  EXPECT_EQ(output(), "a.htm.x\r\n");
  EXPECT_FALSE(writing_aside(dir_));
}

// The volume and file index of the folder `dir`, or nothing where it cannot be looked at.
bool folder_id(const std::string& dir, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileA(dir.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return known;
}

// Two folders that the system gives no volume serial (0) and one file index, as Wine gives the
// roots of two file systems it has no drive for: two tmpfs that the test command mounts
// (scripts/wine-drive, as root). A run in one does not keep a run out of the other.
TEST_F(EndToEndTest, FoldersWithoutAVolumeSerialEachHaveTheirRun) {
  std::string volumes[2] = {LINKHARVEST_UNNAMED_VOLUMES "a", LINKHARVEST_UNNAMED_VOLUMES "b"};
  BY_HANDLE_FILE_INFORMATION ids[2];
  for (int i = 0; i < 2; ++i) {
    std::replace(volumes[i].begin(), volumes[i].end(), '/', '\\');
    if (!folder_id(volumes[i], &ids[i]) || ids[i].dwVolumeSerialNumber != 0) {
      GTEST_SKIP() << volumes[i] << " is no file system without a volume serial (two tmpfs "
                   << "mounted by the test command as root)";
    }
  }
  if (ids[0].nFileIndexHigh != ids[1].nFileIndexHigh ||
      ids[0].nFileIndexLow != ids[1].nFileIndexLow) {
    GTEST_SKIP() << "the two folders have different file indexes";
  }
  {
    StalledRun first(platform_.program, volumes[0]);
    ASSERT_TRUE(first.started());
    write_file(volumes[1] + "\\b.htm", link_page("b.htm"));
    const ProgramResult second = run_program({.words = {platform_.program}}, volumes[1]);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.errors, "");
    EXPECT_EQ(read_file(volumes[1] + "\\vystup.txt"), "b.htm.x\r\n");
    EXPECT_EQ(first.finish().status, 1);
  }
  for (const std::string& v : volumes) {
    for (const auto& entry : fs::directory_iterator(v)) fs::remove_all(entry.path());
  }
}

// Another kind of object of the name that the run gives the folder's mutex (the folder's volume
// serial and file index) keeps runs out of the folder, as another run's mutex does.
TEST_F(EndToEndTest, AnotherObjectOfTheMutexsNameHoldsTheFolder) {
  page("a.htm", link_page("a.htm"));
  page("vystup.txt", "previous\r\n");
  BY_HANDLE_FILE_INFORMATION id;
  ASSERT_TRUE(folder_id(dir_, &id));
  ASSERT_NE(id.dwVolumeSerialNumber, 0u) << "the folder's mutex is named by its path";
  char name[96];
  std::snprintf(name, sizeof name, "Global\\linkharvest-%08lx-%08lx%08lx", id.dwVolumeSerialNumber,
                id.nFileIndexHigh, id.nFileIndexLow);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
  ASSERT_NE(event, nullptr) << GetLastError();
  const ProgramResult r = run();
  CloseHandle(event);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kMessagePrefix) +
                          "cannot create 'vystup.txt': In use by another process (locked)\n");
  EXPECT_EQ(output(), "previous\r\n");
}

// A page that is a link to a device is passed over unread: the open gives no disk file. Under
// Wine, a link of the host to /dev/zero, which would never end.
TEST_F(EndToEndTest, ALinkToADeviceIsNeverRead) {
  if (unix_path("C:\\").empty()) GTEST_SKIP() << "needs Wine's host links";
  page("a.htm", link_page("a.htm"));
  make_symbolic_link("/dev/zero", path("zero.htm"));
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "a.htm.x\r\n");
  // Wine can neither delete such a link nor look at it without reading the device: the host's
  // rm(1) removes it.
  run_host_program("Z:\\bin\\rm", "rm -f \"" + unix_path(path("zero.htm")) + "\"", path("zero.htm"),
                   false);
}

TEST_F(EndToEndTest, AQuotedSlashQuestionIsHelp) {
  page("a.htm", "<a href=\"a.html\">");
  write_file(path("vystup.txt"), "previous\r\n");
  for (const char* arguments : {" \"/?\"", " \"/?\" x"}) {
    const ProgramResult r = run(arguments);
    EXPECT_EQ(r.status, 0) << arguments;
    EXPECT_EQ(r.output, platform_.help) << arguments;
    EXPECT_EQ(r.errors, "") << arguments;
    EXPECT_EQ(output(), "previous\r\n") << arguments;
  }
}

}  // namespace
}  // namespace linkharvest
