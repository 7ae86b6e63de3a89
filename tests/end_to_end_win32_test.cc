// The built Windows program, run in temporary directories of pages through CreateProcessA with
// raw command lines; "vystup.txt" is compared byte for byte. Other processes' handles are played
// by handles of this test process, which the program does not inherit.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "temp_dir_win32.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  DWORD status = 0xFFFFFFFF;  // the exit code
  std::string errors;         // what it wrote on standard error
  std::string output;         // what it wrote on standard output
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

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

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = linkharvest::make_temp_dir("linkharvest-e2e-");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "\\pages";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  void page(const std::string& name, const std::string& data) { write_file(path(name), data); }
  std::string output() const { return read_file(path("vystup.txt")); }

  // Runs the program with `command_line` as its raw command line, in the directory of pages.
  Result run_line(const std::string& command_line) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::string err_path = root_ + "\\stderr", out_path = root_ + "\\stdout";
    auto create = [&](const std::string& p) {
      return CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE err = create(err_path), out = create(out_path);
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::string line = command_line;  // CreateProcessA may write to it
    Result r;
    if (CreateProcessA(LINKHARVEST_PROGRAM, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir_.c_str(), &si, &pi)) {
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
      GetExitCodeProcess(pi.hProcess, &r.status);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      ADD_FAILURE() << "cannot start " << LINKHARVEST_PROGRAM << ": " << GetLastError();
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    r.errors = read_file(err_path);
    r.output = read_file(out_path);
    return r;
  }

  // Runs the program with `arguments` after its quoted name.
  Result run(const std::string& arguments = "") {
    return run_line(std::string("\"") + LINKHARVEST_PROGRAM + "\"" + arguments);
  }

  // The names the system's search yields for the pattern, in its order, directories left out.
  std::vector<std::string> listed_pages() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA w;
    HANDLE h = FindFirstFileA(path("*.htm*").c_str(), &w);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      if ((w.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(w.cFileName);
    } while (FindNextFileA(h, &w));
    FindClose(h);
    return names;
  }

  std::string root_;
  std::string dir_;
};

constexpr char kPrefix[] = "linkharvest: ";

// A page with one link: to `name` followed by ".x".
std::string link_page(const std::string& name) {
  return "<a href=\"" + name + ".x\">";
}

TEST_F(EndToEndTest, FixtureSiteByteForByte) {
  const std::string site = LINKHARVEST_FIXTURES "/site";
  // Each page alone, then all of them: the whole output is the pages' outputs in the order of
  // the search, and in name order it is the output the Linux program makes.
  std::vector<std::pair<std::string, std::string>> named;  // upper-cased name, name
  for (const auto& entry : fs::directory_iterator(site)) {
    std::string name = entry.path().filename().string(), key = name;
    for (char& c : key) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    if (key.find(".HTM") != std::string::npos) named.emplace_back(key, name);
  }
  std::sort(named.begin(), named.end());
  std::vector<std::string> pages;
  for (const auto& [key, name] : named) pages.push_back(name);
  std::map<std::string, std::string> alone;
  std::string in_name_order;
  for (const std::string& p : pages) {
    fs::copy_file(site + "/" + p, path(p));
    const Result r = run();
    EXPECT_EQ(r.status, 0u);
    alone[p] = output();
    in_name_order += alone[p];
    fs::remove(path(p));
  }
  EXPECT_EQ(in_name_order, read_file(site + "/expected.txt"));

  for (const auto& entry : fs::directory_iterator(site)) {
    if (entry.path().filename() != "expected.txt") {
      fs::copy_file(entry.path(), path(entry.path().filename().string()));
    }
  }
  const Result r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "");
  std::string in_search_order;
  for (const std::string& p : listed_pages()) in_search_order += alone.at(p);
  EXPECT_EQ(output(), in_search_order);
}

TEST_F(EndToEndTest, RawCommandLines) {
  page("p.htm",
       "<a href=\"x.html\"><a href=\"#top\"><a href=\"http://A B\"><a href=\"it's\">"
       "<a href=\"\xe9.x\"><a href=\"a\\b.x\"><a href=\"t\tb\">");
  const std::string program = std::string("\"") + LINKHARVEST_PROGRAM + "\"";
  const std::string dotted = "x.html\r\n\xe9.x\r\na\\b.x\r\n";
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
      {program + " \xe9", "\xe9.x\r\n"},
      {program + " \xc9", ""},
      {program + " " + std::string(255, 'x') + "!", ""},
      // The first word is the name as typed; it need not be the program's.
      {"any\" name\" #", "#top\r\n"},
      {"\"\" #", "#top\r\n"},
  };
  for (const Case& c : cases) {
    const Result r = run_line(c.line);
    EXPECT_EQ(r.status, 0u) << c.line;
    EXPECT_EQ(r.errors, "") << c.line;
    EXPECT_EQ(output(), c.expected) << c.line;
  }
}

TEST_F(EndToEndTest, PagesInTheOrderOfTheSearch) {
  const std::vector<std::string> names = {"b.htm",  "A.html",   "a.htm",       "_.htm",     "c.HTM",
                                          "zz.htm", "\xe9.htm", ".hidden.htm", "system.htm"};
  for (const std::string& n : names) page(n, link_page(n));
  SetFileAttributesA(path("system.htm").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  fs::create_directory(path("dir.html"));
  page("d.txt", link_page("d.txt"));
  const std::vector<std::string> listed = listed_pages();
  EXPECT_EQ(listed.size(), names.size());
  std::string expected;
  for (const std::string& n : listed) expected += n + ".x\r\n";
  const Result r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), expected);
}

TEST_F(EndToEndTest, AnExistingOutputIsReplacedAndNoPagesGiveAnEmptyOne) {
  write_file(path("vystup.txt"), std::string(1000, 'o'));
  fs::create_directory(path("dir.htm"));
  const Result r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(fs::exists(path("vystup.txt")));
  EXPECT_EQ(output(), "");
}

TEST_F(EndToEndTest, TheOutputCannotBeCreated) {
  page("a.htm", link_page("a.htm"));
  fs::create_directory(path("vystup.txt"));
  const Result r = run();
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.errors, std::string(kPrefix) +
                          "cannot create 'vystup.txt': " + reason(ERROR_ACCESS_DENIED) + "\n");
}

TEST_F(EndToEndTest, AHeldOutputIsLeftAsItWas) {
  page("a.htm", link_page("a.htm"));
  const DWORD shares[] = {0, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  for (const DWORD share : shares) {
    write_file(path("vystup.txt"), "previous\r\n");
    Result r;
    {
      const Holder holder(path("vystup.txt"), GENERIC_READ, share);
      r = run();
    }
    EXPECT_EQ(r.status, 1u) << share;
    EXPECT_EQ(r.errors, std::string(kPrefix) +
                            "cannot create 'vystup.txt': In use by another process (locked)\n")
        << share;
    EXPECT_EQ(output(), "previous\r\n") << share;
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
    const Result r = run();
    std::string expected;
    for (const std::string& n : listed_pages()) {
      if (n != "b.htm" || c.readable) expected += n + ".x\r\n";
    }
    EXPECT_EQ(output(), expected) << c.access << " " << c.share;
    if (c.readable) {
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(r.errors, "");
    } else {
      EXPECT_EQ(r.status, 1u);
      EXPECT_EQ(r.errors,
                std::string(kPrefix) + "cannot open 'b.htm': In use by another process (locked)\n");
    }
  }
}

TEST_F(EndToEndTest, APageThatIsTheOutputIsNeverRead) {
  page("a.htm", link_page("a.htm"));
  write_file(path("vystup.txt"), "");
  // b.htm is a second name of "vystup.txt", which the run holds without sharing.
  ASSERT_TRUE(CreateHardLinkA(path("b.htm").c_str(), path("vystup.txt").c_str(), nullptr))
      << GetLastError();
  const Result r = run();
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(output(), "a.htm.x\r\n");
  EXPECT_EQ(r.errors,
            std::string(kPrefix) + "cannot open 'b.htm': In use by another process (locked)\n");
}

TEST_F(EndToEndTest, HelpAndVersionPrintOnStandardOutputAndTouchNothing) {
  page("a.htm", "<a href=\"a.html\">");
  write_file(path("vystup.txt"), "previous\r\n");
  const std::string help = linkharvest::help_text(true);
  const std::string version = "linkharvest " LINKHARVEST_EXPECTED_VERSION "\n";
  const std::pair<const char*, std::string> cases[] = {
      {" /?", help}, {" --help", help}, {" --version", version}, {" \"/?\" x", help}};
  for (const auto& [arguments, expected] : cases) {
    const Result r = run(arguments);
    EXPECT_EQ(r.status, 0u) << arguments;
    EXPECT_EQ(r.output, expected) << arguments;
    EXPECT_EQ(r.errors, "") << arguments;
    EXPECT_EQ(output(), "previous\r\n") << arguments;
  }
}

TEST_F(EndToEndTest, OptionLikeWordsAreMasks) {
  page("a.htm", "<a href=\"docs/--help.txt\"><a href=\"a-x.html\"><a href=\"q.php/?id=1\">");
  const std::pair<const char*, std::string> cases[] = {
      {" -x", "a-x.html\r\n"},
      {" --HELP", "docs/--help.txt\r\n"},
      {" /?i", "q.php/?id=1\r\n"},
      {" /?x", ""},
  };
  for (const auto& [arguments, expected] : cases) {
    const Result r = run(arguments);
    EXPECT_EQ(r.status, 0u) << arguments;
    EXPECT_EQ(r.output, "") << arguments;
    EXPECT_EQ(output(), expected) << arguments;
  }
}

}  // namespace
