// The built program, run in temporary directories of pages; "vystup.txt" is compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;     // the exit status, or -1 when the program did not exit normally
  std::string errors;  // what it wrote on standard error
  std::string output;  // what it wrote on standard output
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Every test runs the program twice: on all the processors the test may use (its pages read on
// several threads where there are several), and held to one processor (read on one thread).
class EndToEndTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/linkharvest-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void page(const std::string& name, const std::string& data) { write_file(dir_ / name, data); }
  std::string output() const { return read_file(dir_ / "vystup.txt"); }

  // Runs `command` (the program, or a wrapper in front of it) in the directory. `in_child` runs in
  // the child just before the exec.
  Result run_command(std::vector<std::string> command, const std::function<void()>& in_child = {}) {
    int err_pipe[2], out_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    EXPECT_EQ(pipe(out_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(err_pipe[1], 2);
      dup2(out_pipe[1], 1);
      close(err_pipe[0]);
      close(out_pipe[0]);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      if (GetParam()) hold_to_one_processor();
      if (in_child) in_child();
      std::vector<char*> argv;
      for (std::string& a : command) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    Result r;
    r.errors = drain(err_pipe[0]);
    r.output = drain(out_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
  }

  Result run(std::vector<std::string> args = {}, const std::function<void()>& in_child = {}) {
    args.insert(args.begin(), LINKHARVEST_PROGRAM);
    return run_command(std::move(args), in_child);
  }

  // Leaves this process the first processor of its affinity set.
  static void hold_to_one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(125);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(125);
        return;
      }
    }
  }

  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  }

  fs::path dir_;
};

constexpr char kPrefix[] = "linkharvest: ";

TEST_P(EndToEndTest, FixtureSiteByteForByte) {
  for (const auto& entry : fs::directory_iterator(LINKHARVEST_FIXTURES "/site")) {
    fs::copy_file(entry.path(), dir_ / entry.path().filename());
  }
  fs::rename(dir_ / "expected.txt", dir_ / "expected");
  const Result r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(output(), read_file(dir_ / "expected"));
}

TEST_P(EndToEndTest, Arguments) {
  page("p.htm",
       "<a href=\"x.html\"><a href=\"#top\"><a href=\"http://A B\"><a href=\"it's\">"
       "<a href=\"\xe9.x\">");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "x.html\r\n\xe9.x\r\n"},
      {{""}, "x.html\r\n\xe9.x\r\n"},
      {{"#"}, "#top\r\n"},
      {{"http://a b", "ignored"}, "http://A B\r\n"},
      {{"'"}, "it's\r\n"},
      {{"-x"}, ""},
      {{"\xe9"}, "\xe9.x\r\n"},
      {{"\xc9"}, ""},
      {{std::string(255, 'x') + "!"}, ""},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(), c.expected) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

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
  const Result r = run();
  EXPECT_EQ(r.status, 0);
  // Folded: ".HIDDEN.HTM" < "A.HTM" < "A.HTML" < "B.HTM" (raw "B.htm" before "b.htm") < "C.HTM"
  // < "_.HTM" < "\xe9.HTM" (bytes compared unsigned).
  EXPECT_EQ(output(), "hidden.x\r\na.x\r\nA.x\r\nB.x\r\nb.x\r\nc.x\r\n_.x\r\ne.x\r\n");
}

TEST_P(EndToEndTest, AnExistingOutputIsReplacedAndNoPagesGiveAnEmptyOne) {
  write_file(dir_ / "vystup.txt", std::string(1000, 'o'));
  const Result r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(fs::exists(dir_ / "vystup.txt"));
  EXPECT_EQ(output(), "");
}

TEST_P(EndToEndTest, NonPagesAreSkippedSilently) {
  fs::create_directory(dir_ / "dir.html");
  ASSERT_EQ(mkfifo((dir_ / "fifo.html").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", dir_ / "null.htm");
  page("z.htm", "<a href=\"z.html\">");
  const Result r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "z.html\r\n");
}

TEST_P(EndToEndTest, PageFailuresAreReportedAndTheRunGoesOn) {
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", dir_ / "b.htm");
  fs::create_symlink("/proc/self/mem", dir_ / "c.htm");
  page("d.htm", "<a href=\"d.html\">");
  const Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(output(), "a.html\r\nd.html\r\n");
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot open 'b.htm': No such file or directory\n" +
                          kPrefix + "cannot read 'c.htm': Input/output error\n");
}

TEST_P(EndToEndTest, ClosedStandardHandlesNeverBecomeTheOutput) {
  // Started without standard error (or without all three), the program must not let the output
  // take its place: a message would then be written into "vystup.txt".
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", dir_ / "b.htm");
  page("c.htm", "<a href=\"c.html\">");
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    const Result r = run({}, [&] {
      for (int fd : closed) close(fd);
    });
    EXPECT_EQ(r.status, 1) << closed.size();
    EXPECT_EQ(output(), "a.html\r\nc.html\r\n") << closed.size();
  }
}

TEST_P(EndToEndTest, AStandardErrorNobodyReadsEndsNothing) {
  // Standard error is a pipe whose reader has gone: the messages are lost, the run is not.
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing-target", dir_ / "b.htm");
  page("c.htm", "<a href=\"c.html\">");
  const Result r = run({}, [] {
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
  ASSERT_EQ(mkfifo((dir_ / "vystup.txt").c_str(), 0644), 0);
  const int reader = open((dir_ / "vystup.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> ended{false};
  std::thread read_a_little([reader, &ended] {
    fcntl(reader, F_SETFL, 0);
    char buf[16];
    // The first bytes arrive once the program writes; then the reader goes.
    while (read(reader, buf, sizeof buf) == 0 && !ended) usleep(1000);
    close(reader);
  });
  const Result r = run({}, [] { signal(SIGPIPE, SIG_DFL); });
  ended = true;
  read_a_little.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot write 'vystup.txt': Broken pipe\n");
}

TEST_P(EndToEndTest, TheOutputCannotBeCreated) {
  page("a.htm", "<a href=\"a.html\">");
  fs::create_directory(dir_ / "vystup.txt");
  const Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot create 'vystup.txt': Is a directory\n");
}

TEST_P(EndToEndTest, AHeldOutputIsLeftAsItWas) {
  page("a.htm", "<a href=\"a.html\">");
  write_file(dir_ / "vystup.txt", "previous\r\n");
  // A script holds the output with flock(1) while the program runs.
  const Result r = run_command({"/usr/bin/flock", "vystup.txt", LINKHARVEST_PROGRAM});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) +
                          "cannot create 'vystup.txt': In use by another process (locked)\n");
  EXPECT_EQ(output(), "previous\r\n");
}

TEST_P(EndToEndTest, APageThatIsTheOutputIsNeverRead) {
  // b.htm is a symbolic or a hard link to the "vystup.txt" that the run replaces.
  for (const bool hard : {false, true}) {
    page("a.htm", "<a href=\"a.html\">");
    write_file(dir_ / "vystup.txt", "<a href=\"previous.html\">");
    if (hard) {
      fs::create_hard_link(dir_ / "vystup.txt", dir_ / "b.htm");
    } else {
      fs::create_symlink("vystup.txt", dir_ / "b.htm");
    }
    const Result r = run();
    EXPECT_EQ(r.status, 1) << hard;
    EXPECT_EQ(output(), "a.html\r\n") << hard;
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot open 'b.htm': It is the output file\n")
        << hard;
    if (hard) {
      EXPECT_EQ(read_file(dir_ / "b.htm"), "<a href=\"previous.html\">");
    }
    fs::remove(dir_ / "b.htm");
  }
}

TEST_P(EndToEndTest, AFullDeviceStopsTheRun) {
  page("a.htm", "<a href=\"a.html\">");
  // A node of the full device named "vystup.txt": a device is written in place (a link to one
  // would be replaced).
  const struct stat full = [] {
    struct stat st {};
    stat("/dev/full", &st);
    return st;
  }();
  if (mknod((dir_ / "vystup.txt").c_str(), S_IFCHR | 0666, full.st_rdev) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  const Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors,
            std::string(kPrefix) + "cannot write 'vystup.txt': No space left on device\n");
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
    write_file(dir_ / "vystup.txt", "previous\r\n");
    // SIGXFSZ as a shell leaves it: it would end the program unless the program ignores it.
    const Result r = run({}, [&] {
      signal(SIGXFSZ, SIG_DFL);
      const struct rlimit limit = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot write 'vystup.txt': File too large\n");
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
      fs::create_symlink("/proc/self/mem", dir_ / name);
      errors += std::string(kPrefix) + "cannot read '" + name + "': Input/output error\n";
      continue;
    }
    if (i % 50 == 9) {
      fs::create_directory(dir_ / name);
      continue;
    }
    if (i % 50 == 11) {
      ASSERT_EQ(mkfifo((dir_ / name).c_str(), 0644), 0);
      continue;
    }
    if (i % 50 == 13) {
      fs::create_symlink("missing", dir_ / name);
      errors += std::string(kPrefix) + "cannot open '" + name + "': No such file or directory\n";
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
  const Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, errors);
  EXPECT_EQ(output(), expected);
}

TEST_P(EndToEndTest, HelpAndVersionPrintOnStandardOutputAndTouchNothing) {
  page("a.htm", "<a href=\"a.html\">");
  // Reading this page would fail with a message, so a silent run shows that no page was opened.
  fs::create_symlink("missing-target", dir_ / "b.htm");
  const std::string help = linkharvest::help_text(false);
  const std::string version = "linkharvest " LINKHARVEST_EXPECTED_VERSION "\n";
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
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.errors, "") << c.args[0];
    EXPECT_EQ(r.output, c.expected) << c.args[0];
    EXPECT_FALSE(fs::exists(dir_ / "vystup.txt")) << c.args[0];
  }

  // An existing output is neither emptied nor locked: a script may hold it meanwhile.
  write_file(dir_ / "vystup.txt", "previous\r\n");
  for (const Case& c : cases) {
    std::vector<std::string> command = {"/usr/bin/flock", "vystup.txt", LINKHARVEST_PROGRAM};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const Result r = run_command(command);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.errors, "") << c.args[0];
    EXPECT_EQ(r.output, c.expected) << c.args[0];
    EXPECT_EQ(output(), "previous\r\n") << c.args[0];
  }
}

TEST_P(EndToEndTest, WordsThatLookLikeOptionsAreMasks) {
  page("p.htm",
       "<a href=\"a-x.html\"><a href=\"docs/--help.txt\"><a href=\"q.php/?id=1\">"
       "<a href=\"--VERSION.x\"><a href=\"-h.y\"><a href=\"plain.html\">");
  struct Case {
    std::string mask;
    std::string expected;
  };
  const Case cases[] = {
      {"-x", "a-x.html\r\n"},
      {"--HELP", "docs/--help.txt\r\n"},
      {"--Help", "docs/--help.txt\r\n"},
      {"--Version", "--VERSION.x\r\n"},
      {"/?", "q.php/?id=1\r\n"},
      {"-h", "docs/--help.txt\r\n-h.y\r\n"},
      {"--", "docs/--help.txt\r\n--VERSION.x\r\n"},
      {"--help ", ""},
      {" --help", ""},
      {"--help=", ""},
      {"-help", "docs/--help.txt\r\n"},
  };
  for (const Case& c : cases) {
    const Result r = run({c.mask});
    EXPECT_EQ(r.status, 0) << c.mask;
    EXPECT_EQ(r.errors, "") << c.mask;
    EXPECT_EQ(r.output, "") << c.mask;
    EXPECT_EQ(output(), c.expected) << c.mask;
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
    const Result r = run({c.arg}, c.in_child);
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot write standard output: " + c.reason + "\n")
        << c.arg;
    EXPECT_FALSE(fs::exists(dir_ / "vystup.txt")) << c.arg;
  }
}

INSTANTIATE_TEST_SUITE_P(Processors, EndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneProcessor" : "AllProcessors";
                         });

}  // namespace
