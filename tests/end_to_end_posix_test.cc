// The cases only the Linux program runs: the built program in temporary directories of pages,
// with the descriptors, signals, limits and file kinds of a POSIX system; "vystup.txt" is compared
// byte for byte. Also this platform's facts for the cases both programs run (end_to_end_test.cc).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "end_to_end.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

// Another process's flock(2) lock on a file, played by this process on a descriptor of its own,
// which the program does not inherit.
Holding flock_holding(const char* name, int operation) {
  return {name, [operation](const std::string& path) -> std::shared_ptr<void> {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << path;
            EXPECT_EQ(flock(fd, operation | LOCK_NB), 0) << path;
            return std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
          }};
}

bool unsigned_less(const std::string& x, const std::string& y) {
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
    return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
  });
}

// The pages in the run's order: names with a-z folded to A-Z compared byte by byte, ties broken
// by the raw names.
std::vector<std::string> pages_in_name_order(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> named;  // folded name, name
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) continue;
    std::string name = entry.path().filename().string(), key = name;
    for (char& c : key) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    if (key.find(".HTM") != std::string::npos) named.emplace_back(key, name);
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? unsigned_less(a.first, b.first) : unsigned_less(a.second, b.second);
  });
  std::vector<std::string> names;
  names.reserve(named.size());
  for (const auto& [key, name] : named) names.push_back(name);
  return names;
}

}  // namespace

const EndToEndPlatform& end_to_end_platform() {
  static const EndToEndPlatform facts = [] {
    EndToEndPlatform p;
    p.program = LINKHARVEST_PROGRAM;
    p.fixtures = LINKHARVEST_FIXTURES;
    p.windows = false;
    p.separator = "/";
    p.help = help_text(false);
    p.version = "linkharvest " LINKHARVEST_EXPECTED_VERSION "\n";
    p.output_is_a_directory = "Is a directory";
    p.held_elsewhere = "In use by another process (locked)";
    p.page_is_the_output = "It is the output file";
    p.second_name = [](const std::string& existing, const std::string& name) {
      fs::create_symlink(fs::path(existing).filename(), name);
    };
    // No name is rewritten.
    p.literal_file = write_file;
    p.symbolic_link = [](const std::string& target, const std::string& name) {
      fs::create_symlink(target, name);
    };
    p.pages_in_order = pages_in_name_order;
    p.output_holders = {flock_holding("Exclusively", LOCK_EX), flock_holding("Shared", LOCK_SH)};
    // On all the processors the test may use (the pages read on several threads where there are
    // several), and held to one processor (read on one thread).
    p.processors = {{"AllProcessors", {}}, {"OneProcessor", hold_to_one_processor}};
    return p;
  }();
  return facts;
}

namespace {

class EndToEndTest : public EndToEndFixture, public ::testing::TestWithParam<Processors> {
 protected:
  void SetUp() override {
    processors_ = GetParam();
    make_dir();
  }
};

TEST_P(EndToEndTest, PageOrderFoldsCaseAndIncludesDotFiles) {
  page("b.htm", "<a href=\"b.x\">");
  page("A.html", "<a href=\"A.x\">");
  page("a.htm", "<a href=\"a.x\">");
  page("_.htm", "<a href=\"_.x\">");
  page(".hidden.htm", "<a href=\"hidden.x\">");
  page("c.HTM", "<a href=\"c.x\">");
  page("d.txt", "<a href=\"d.x\">");
  page("B.htm", "<a href=\"B.x\">");
  page("\xe9.htm", "<a href=\"e.x\">");
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  // Folded: ".HIDDEN.HTM" < "A.HTM" < "A.HTML" < "B.HTM" (raw "B.htm" before "b.htm") < "C.HTM"
  // < "_.HTM" < "\xe9.HTM" (bytes compared unsigned).
  EXPECT_EQ(output(), "hidden.x\r\na.x\r\nA.x\r\nB.x\r\nb.x\r\nc.x\r\n_.x\r\ne.x\r\n");
}

TEST_P(EndToEndTest, NamesAlikeInTheirFirstEightBytesAreOrderedByTheRest) {
  // Names that fold to the same first eight bytes, written in no order: after those bytes the
  // folded rest decides, a name before the longer names it begins, then the raw bytes.
  std::vector<std::string> names = {
      "chapter-10.html", "CHAPTER-2.html", "chapter-1.html",  "Chapter-1.html", "chapter-1.htm",
      "chapter-1.HTM",   "chapter_1.html", "chapter\xe9.htm", "chapterA.htm",   "CHAPTERa.htm",
      "chapter.htm",     "chapte.htm",     "ch.htm",          "CH.htm",
  };
  // And many of a few shared beginnings, so that the entries move in long cycles.
  for (int i = 0; i < 150; ++i) {
    const char* stem[] = {"section-", "SECTION-", "Section_", "sectionZ"};
    names.push_back(stem[i * 7 % 4] + std::to_string(i * 37 % 150) + (i % 3 ? ".html" : ".htm"));
  }
  std::string expected;
  for (const std::string& name : names) page(name, "<a href=\"" + name + "\">");
  for (const std::string& name : pages_in_name_order(dir_)) expected += name + "\r\n";
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(output(), expected);
  // The order itself, on the hand-picked names that begin with "CHAPTE".
  std::string chapters;
  for (const std::string& name : pages_in_name_order(dir_)) {
    if (name.size() > 7 && (name[0] | 0x20) == 'c' && (name[2] | 0x20) == 'a') {
      chapters += name + " ";
    }
  }
  EXPECT_EQ(chapters,
            "chapte.htm chapter-1.HTM chapter-1.htm Chapter-1.html chapter-1.html chapter-10.html "
            "CHAPTER-2.html chapter.htm CHAPTERa.htm chapterA.htm chapter_1.html chapter\xe9.htm ");
}

TEST_P(EndToEndTest, NonPagesAreSkippedSilently) {
  fs::create_directory(path("dir.html"));
  ASSERT_EQ(mkfifo((path("fifo.html")).c_str(), 0644), 0);
  fs::create_symlink("/dev/null", path("null.htm"));
  page("z.htm", "<a href=\"z.html\">");
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "z.html\r\n");
}

TEST_P(EndToEndTest, PageFailuresAreReportedAndTheRunGoesOn) {
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", path("b.htm"));
  // An empty pseudo-file of /proc is no page: its size says nothing of what it reads.
  fs::create_symlink("/proc/self/mem", path("c.htm"));
  page("d.htm", "<a href=\"d.html\">");
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(output(), "a.html\r\nd.html\r\n");
  EXPECT_EQ(r.errors,
            std::string(kMessagePrefix) + "cannot open 'b.htm': No such file or directory\n");
}

TEST_P(EndToEndTest, ClosedStandardHandlesNeverBecomeTheOutput) {
  // Started without standard error (or without all three), the program must not let the output
  // take its place: a message would then be written into "vystup.txt".
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", path("b.htm"));
  page("c.htm", "<a href=\"c.html\">");
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    const ProgramResult r = run({}, [&] {
      for (int fd : closed) close(fd);
    });
    EXPECT_EQ(r.status, 1) << closed.size();
    EXPECT_EQ(output(), "a.html\r\nc.html\r\n") << closed.size();
  }
}

TEST_P(EndToEndTest, AStandardErrorNobodyReadsEndsNothing) {
  // Standard error is a pipe whose reader has gone: the messages are lost, the run is not.
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", path("b.htm"));
  page("c.htm", "<a href=\"c.html\">");
  const ProgramResult r = run({}, [] {
    signal(SIGPIPE, SIG_DFL);
    int p[2];
    if (pipe(p) != 0) _exit(125);
    close(p[0]);
    dup2(p[1], 2);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(output(), "a.html\r\nc.html\r\n");
}

TEST_P(EndToEndTest, AnOutputPipeWhoseReaderGoesIsAWriteFailure) {
  // Far more output than a pipe holds, so that writes go on after the reader has gone.
  std::string links;
  for (int i = 0; i < 40000; ++i) links += "<a href=\"page" + std::to_string(i) + ".html\">";
  page("a.htm", links);
  ASSERT_EQ(mkfifo((path("vystup.txt")).c_str(), 0644), 0);
  const int reader = open((path("vystup.txt")).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> ended{false};
  std::thread read_a_little([reader, &ended] {
    fcntl(reader, F_SETFL, 0);
    char buf[16];
    // The first bytes arrive once the program writes; then the reader goes.
    while (read(reader, buf, sizeof buf) == 0 && !ended) usleep(1000);
    close(reader);
  });
  const ProgramResult r = run({}, [] { signal(SIGPIPE, SIG_DFL); });
  ended = true;
  read_a_little.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kMessagePrefix) + "cannot write 'vystup.txt': Broken pipe\n");
}

TEST_P(EndToEndTest, AHeldOutputIsLeftAsItWas) {
  page("a.htm", "<a href=\"a.html\">");
  write_file(path("vystup.txt"), "previous\r\n");
  // A script holds the output with flock(1) while the program runs.
  const ProgramResult r =
      run_command({.words = {"/usr/bin/flock", "vystup.txt", platform_.program}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kMessagePrefix) +
                          "cannot create 'vystup.txt': In use by another process (locked)\n");
  EXPECT_EQ(output(), "previous\r\n");
}

TEST_P(EndToEndTest, AFullFileSystemStopsTheRun) {
  // The folder on a small tmpfs of its own, filled but for the pages: the new output finds no room.
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    const std::string& at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir_};
  std::string links;
  for (int i = 0; i < 3000; ++i) links += "<a href=\"page" + std::to_string(i) + ".html\">";
  page("a.htm", links.substr(0, 16000));
  {
    std::ofstream fill(path("fill"), std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors,
            std::string(kMessagePrefix) + "cannot write 'vystup.txt': No space left on device\n");
  EXPECT_FALSE(fs::exists(path("vystup.txt")));
}

TEST_P(EndToEndTest, AFileSizeLimitLeavesThePreviousOutput) {
  struct Case {
    int links;     // in the first page
    rlim_t limit;  // the file-size limit: within the final write, or within one of the many before
  };
  for (const Case c : {Case{2000, 10000}, Case{30000, 300000}}) {
    std::string links;
    for (int i = 0; i < c.links; ++i) links += "<a href=\"page" + std::to_string(i) + ".html\">";
    page("a.htm", links);
    page("b.htm", "<a href=\"b.html\">");
    write_file(path("vystup.txt"), "previous\r\n");
    // SIGXFSZ as a shell leaves it: it would end the program unless the program ignores it.
    const ProgramResult r = run({}, [&] {
      signal(SIGXFSZ, SIG_DFL);
      const struct rlimit limit = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors,
              std::string(kMessagePrefix) + "cannot write 'vystup.txt': File too large\n");
    EXPECT_EQ(output(), "previous\r\n");
  }
}

TEST_P(EndToEndTest, ManyPagesGiveTheOutputOfOnePageAfterAnother) {
  // Pages of every kind in one folder: the output and the messages follow the page order however
  // many threads read them.
  std::string expected, errors;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.html", i);
    if (i % 50 == 7) {
      fs::create_symlink("/proc/self/mem", path(name));  // no page: an empty pseudo-file
      continue;
    }
    if (i % 50 == 9) {
      fs::create_directory(path(name));
      continue;
    }
    if (i % 50 == 11) {
      ASSERT_EQ(mkfifo((path(name)).c_str(), 0644), 0);
      continue;
    }
    if (i % 50 == 13) {
      fs::create_symlink("missing", path(name));
      errors +=
          std::string(kMessagePrefix) + "cannot open '" + name + "': No such file or directory\n";
      continue;
    }
    // One large page early, so that the pages after it are read while it is written.
    const int links = i == 1 ? 40000 : i % 7;
    std::string data;
    for (int j = 0; j < links; ++j) {
      const std::string link = std::string(name) + "#" + std::to_string(j) + ".x";
      data += "<p>text</p><a class=\"c\" HREF=\"" + link + "\">" + std::to_string(j) + "</a>\r\n";
      expected += link + "\r\n";
    }
    page(name, data);
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, errors);
  EXPECT_EQ(output(), expected);
}

TEST_P(EndToEndTest, HelpAndVersionPrintOnStandardOutputAndTouchNothing) {
  page("a.htm", "<a href=\"a.html\">");
  // Reading this page would fail with a message, so a silent run shows that no page was opened.
  fs::create_symlink("missing-target", path("b.htm"));
  const std::string help = platform_.help;
  const std::string version = platform_.version;
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--help"}, help},
      {{"--version"}, version},
      {{"--help", "--version"}, help},
      {{"--version", "x"}, version},
  };
  for (const Case& c : cases) {
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.errors, "") << c.args[0];
    EXPECT_EQ(r.output, c.expected) << c.args[0];
    EXPECT_FALSE(fs::exists(path("vystup.txt"))) << c.args[0];
  }

  // An existing output is neither emptied nor locked: a script may hold it meanwhile.
  write_file(path("vystup.txt"), "previous\r\n");
  for (const Case& c : cases) {
    Command command{.words = {"/usr/bin/flock", "vystup.txt", platform_.program}};
    command.words.insert(command.words.end(), c.args.begin(), c.args.end());
    const ProgramResult r = run_command(command);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.errors, "") << c.args[0];
    EXPECT_EQ(r.output, c.expected) << c.args[0];
    EXPECT_EQ(output(), "previous\r\n") << c.args[0];
  }
}

TEST_P(EndToEndTest, StandardOutputThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::string arg;
    std::function<void()> in_child;
    std::string reason;
  };
  const Case cases[] = {
      {"--help", [] { dup2(open("/dev/full", O_WRONLY), 1); }, "No space left on device"},
      {"--version", [] { dup2(open("/dev/full", O_WRONLY), 1); }, "No space left on device"},
      {"--version", [] { close(1); }, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = run({c.arg}, c.in_child);
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.errors,
              std::string(kMessagePrefix) + "cannot write standard output: " + c.reason + "\n")
        << c.arg;
    EXPECT_FALSE(fs::exists(path("vystup.txt"))) << c.arg;
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, EndToEndTest, ::testing::ValuesIn(end_to_end_platform().processors),
                         [](const ::testing::TestParamInfo<Processors>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace linkharvest
