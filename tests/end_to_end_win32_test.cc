// The cases only the Windows program runs: the built program through CreateProcessA with raw
// command lines, in temporary directories of pages, with the search order and share modes of the
// system; "vystup.txt" is compared byte for byte. Other processes' handles are played by handles
// of this test process, which the program does not inherit. Also this platform's facts for the
// cases both programs run (end_to_end_test.cc). Like the program, this test declares the UTF-8
// code page in its manifest: names, command lines and messages are UTF-8.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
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
    // The run holds the output without sharing, so a second name of it cannot be opened.
    p.page_is_the_output = p.held_elsewhere;
    // A hard link: a second name of the same file, which the run then holds without sharing.
    p.second_name = [](const std::string& existing, const std::string& name) {
      ASSERT_TRUE(CreateHardLinkA(name.c_str(), existing.c_str(), nullptr)) << GetLastError();
    };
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
