// The built program in folders that came from elsewhere: links, FIFOs, sockets and odd names
// placed where the program writes and reads, a full file system, signals mid-run, runs started
// together. Files outside the folder and the previous "vystup.txt" are compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sanitizer.h"
#include "files.h"
#include "program.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "linkharvest: ";

// Whether the process has ended and waits to be waited for.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t state = line.rfind(')');
  return state == std::string::npos || line.compare(state, 3, ") Z") == 0;
}

// Whether a thread of the process `pid` sleeps in the kernel at a function whose name ends in
// `where` (its wchan).
bool sleeps_in(pid_t pid, std::string_view where) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream wchan(t.path() / "wchan");
    std::string at;
    if (std::getline(wchan, at) && at.ends_with(where)) return true;
  }
  return false;
}

// Waits until a thread of the process `pid` (a child not yet waited for) sleeps in the kernel at
// `where`, or until the process has ended; false when it ended first.
bool waits_in(pid_t pid, std::string_view where) {
  for (;;) {
    if (sleeps_in(pid, where)) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until the process `pid` sleeps in the open of a FIFO that has no partner yet, or has
// ended; false when it ended first.
bool waits_at_a_fifo(pid_t pid) {
  return waits_in(pid, "wait_for_partner");
}

// A pipe whose buffer is full: a process whose standard error it is waits at its first message
// (in the kernel's pipe write) until the pipe is read or closed. The test holds both ends.
class FullPipe {
 public:
  FullPipe() {
    if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "cannot make a pipe";
      return;
    }
    const std::string block(4096, 'x');
    while (write(ends_[1], block.data(), block.size()) > 0) {
    }
    while (write(ends_[1], "x", 1) > 0) {
    }
  }
  ~FullPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  // For Command::in_child: makes the pipe the process's standard error, writes waiting.
  std::function<void()> as_standard_error() const {
    return [to = ends_[1]] {
      if (dup2(to, STDERR_FILENO) != STDERR_FILENO) _exit(125);
      fcntl(STDERR_FILENO, F_SETFL, 0);
    };
  }
  // Closes the reading end: a write waiting there fails (EPIPE), and so does every later one. A
  // signal sent to the process before this is delivered when that write returns at the latest:
  // ThreadSanitizer's runtime holds a signal back while a thread waits in a write.
  void close_reader() {
    close(ends_[0]);
    ends_[0] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

// The kernel function where a write to a full pipe sleeps (pipe_write, anon_pipe_write).
constexpr char kPipeWrite[] = "pipe_write";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Every test runs in a folder of its own, beside a folder that stands for the rest of the system.
class UntrustedFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    const fs::path root = temp_.path();
    dir_ = root / "pages";
    outside_ = root / "home";
    fs::create_directory(dir_);
    fs::create_directory(outside_);
  }
  void TearDown() override {
    // A test that mounted a file system on the folder and failed before unmounting it.
    umount2(dir_.c_str(), MNT_DETACH);
  }

  // The paths convert to the strings the file helpers take.
  void page(const std::string& name, const std::string& data) { write_file(dir_ / name, data); }
  std::string output() const { return read_file(dir_ / "vystup.txt"); }

  // The program (the built one, or `program`) started in the folder, on all the processors the
  // test may use or held to one; `before` runs in the child just before the exec.
  StartedProgram start(const std::function<void()>& before = {},
                       const std::string& program = LINKHARVEST_PROGRAM) {
    Command c{.words = {program}};
    const bool one = GetParam();
    c.in_child = [one, before] {
      if (one) hold_to_one_processor();
      if (before) before();
    };
    return StartedProgram(c, dir_.string());
  }
  ProgramResult run() { return start().finish(); }

  // The program for a run as another user, who may not enter the build tree: a copy of it where
  // every user may, made once for the test.
  const std::string& program_for_others() {
    if (!copy_) copy_.emplace(LINKHARVEST_PROGRAM);
    return copy_->path();
  }

  const TempDir temp_{"linkharvest-untrusted-"};
  fs::path dir_, outside_;
  std::optional<ProgramCopy> copy_;
};

TEST_P(UntrustedFolderTest, ALinkNamedLikeTheOutputIsReplacedNeverFollowed) {
  page("a.htm", "<a href=\"echo PWNED #.\">");
  const std::string kept = "# the user's own file\nalias ll='ls -l'\n";
  write_file(outside_ / ".bashrc", kept);
  struct Case {
    const char* what;
    std::function<void()> make;  // makes "vystup.txt"
  };
  const Case cases[] = {
      {"a link to a file outside",
       [&] { fs::create_symlink("../home/.bashrc", dir_ / "vystup.txt"); }},
      {"a dangling link",
       [&] { fs::create_symlink("../home/authorized_keys", dir_ / "vystup.txt"); }},
      {"a hard link to a file outside",
       [&] { fs::create_hard_link(outside_ / ".bashrc", dir_ / "vystup.txt"); }},
  };
  for (const Case& c : cases) {
    c.make();
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.errors, "") << c.what;
    EXPECT_FALSE(fs::is_symlink(dir_ / "vystup.txt")) << c.what;
    EXPECT_EQ(output(), "echo PWNED #.\r\n") << c.what;
    EXPECT_EQ(read_file(outside_ / ".bashrc"), kept) << c.what;
    EXPECT_EQ(names_in(outside_), std::set<std::string>{".bashrc"}) << c.what;
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "vystup.txt"})) << c.what;
    fs::remove(dir_ / "vystup.txt");
  }
}

TEST_P(UntrustedFolderTest, TheOutputAsALinkToAPageLeavesThePageIntact) {
  const std::string index = "<a href=\"guide.htm\"><a href=\"index.html\">";
  page("index.html", index);
  page("guide.htm", "<a href=\"back.html\">");
  // A symbolic link is replaced: the page it pointed to is read as any page.
  fs::create_symlink("index.html", dir_ / "vystup.txt");
  ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(read_file(dir_ / "index.html"), index);
  EXPECT_EQ(output(), "back.html\r\nguide.htm\r\nindex.html\r\n");

  // A hard link makes the page the output file itself: it is refused as cat refuses it, and
  // kept.
  fs::remove(dir_ / "vystup.txt");
  fs::create_hard_link(dir_ / "index.html", dir_ / "vystup.txt");
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot open 'index.html': It is the output file\n");
  EXPECT_EQ(read_file(dir_ / "index.html"), index);
  EXPECT_EQ(output(), "back.html\r\n");
}

TEST_P(UntrustedFolderTest, TheNewOutputKeepsThePermissionsAndOwnerOfTheOld) {
  page("a.htm", "<a href=\"a.html\">");
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    mode_t mode;  // of the old output
    uid_t uid;    // its owner and group, set where the test may (as root)
    gid_t gid;
    bool set_group_folder;  // the folder of group 3 with its set-group-ID bit
  };
  const Case cases[] = {
      {"another owner's file", 0604, 1, 2, false},
      // A new file in the folder takes the folder's group: the old file's is given back.
      {"the run's own file in a set-group-ID folder", 0640, geteuid(), getegid(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set_group_folder && !root) continue;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (c.set_group_folder) {
      ASSERT_EQ(chown(dir_.c_str(), static_cast<uid_t>(-1), 3), 0);
      ASSERT_EQ(chmod(dir_.c_str(), 02755), 0);
    }
    write_file(dir_ / "vystup.txt", "previous\r\n");
    ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), c.mode), 0);
    if (root) {
      ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), c.uid, c.gid), 0);
    }
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(), "a.html\r\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (root) {
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
    }
  }
}

TEST_P(UntrustedFolderTest, AFullFileSystemKeepsThePreviousOutput) {
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  std::string links;
  for (int i = 0; i < 4000; ++i) links += "<a href=\"page" + std::to_string(i) + ".html\">";
  page("a.htm", links);
  write_file(dir_ / "vystup.txt", "previous\r\n");
  // The rest of the space taken, so that the new output finds none.
  {
    std::ofstream fill(dir_ / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors,
            std::string(kPrefix) + "cannot write 'vystup.txt': No space left on device\n");
  EXPECT_EQ(output(), "previous\r\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "fill", "vystup.txt"}));
  EXPECT_EQ(umount(dir_.c_str()), 0);
}

// The bytes the process has written so far, as /proc counts them.
long long bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

TEST_P(UntrustedFolderTest, ARunEndedBySignalsMidWayLeavesThePreviousOutput) {
  // Pages of much output, and then one that cannot be opened: the run is held at its message,
  // which waits at a full pipe, with the other pages' output written but not yet in place.
  std::string links;
  for (int i = 0; i < 1500000; ++i) links += "<a href=\"p" + std::to_string(i) + ".x\">\n";
  for (const char* name : {"a.htm", "b.htm", "c.htm"}) page(name, links);
  fs::create_symlink("missing", dir_ / "d.htm");
  const std::set<std::string> pages = {"a.htm", "b.htm", "c.htm", "d.htm"};
  std::set<std::string> names = pages;
  names.insert("vystup.txt");
  for (const bool previous : {true, false}) {
    for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
      std::error_code ignored;
      fs::remove(dir_ / "vystup.txt", ignored);
      if (previous) write_file(dir_ / "vystup.txt", "previous\r\n");
      FullPipe errors;
      StartedProgram started = start(errors.as_standard_error());
      ASSERT_TRUE(waits_in(started.pid(), kPipeWrite)) << "the run ended before its message";
      EXPECT_GE(bytes_written(started.pid()), 3 << 20) << strsignal(sig);
      kill(started.pid(), sig);
      errors.close_reader();
      const ProgramResult r = started.finish();
      EXPECT_EQ(r.signal, sig) << strsignal(sig);
      EXPECT_EQ(names_in(dir_), previous ? names : pages) << strsignal(sig);
      if (previous) {
        EXPECT_EQ(output(), "previous\r\n") << strsignal(sig);
      }
    }
  }
}

TEST_P(UntrustedFolderTest, ARunUnderWayHoldsTheOutputAgainstASecond) {
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing", dir_ / "b.htm");
  const std::string locked =
      std::string(kPrefix) + "cannot create 'vystup.txt': In use by another process (locked)\n";
  for (const bool previous : {false, true}) {
    SCOPED_TRACE(previous ? "a previous output" : "no previous output");
    std::error_code ignored;
    fs::remove(dir_ / "vystup.txt", ignored);
    if (previous) write_file(dir_ / "vystup.txt", "previous\r\n");
    // The first run is held at its message for b.htm, the output open and locked.
    FullPipe errors;
    StartedProgram first = start(errors.as_standard_error());
    ASSERT_TRUE(waits_in(first.pid(), kPipeWrite)) << "the first run ended before its message";
    const ProgramResult second = run();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.errors, locked);
    if (previous) {
      EXPECT_EQ(output(), "previous\r\n");
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "vystup.txt"));
    }
    // The first run's message fails where nobody reads it; its output is put in place.
    errors.close_reader();
    const ProgramResult r = first.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(output(), "a.html\r\n");
  }
}

TEST_P(UntrustedFolderTest, TwoRunsStartedTogetherNeverBothWriteTheOutput) {
  std::string expected;
  for (int p = 0; p < 400; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.htm", p);
    std::string links;
    for (int i = 0; i < 800; ++i) {
      const std::string link = std::string(name) + "/" + std::to_string(i) + ".x";
      links += "<a href=\"" + link + "\">";
      expected += link + "\r\n";
    }
    page(name, links);
  }
  const std::string locked =
      std::string(kPrefix) + "cannot create 'vystup.txt': In use by another process (locked)\n";
  int contended = 0;  // rounds in which one run found the other holding the output
  for (int round = 0; round < 24; ++round) {
    // The output before the runs: none, a file, a link to a file outside.
    std::error_code ignored;
    fs::remove(dir_ / "vystup.txt", ignored);
    if (round % 3 == 1) write_file(dir_ / "vystup.txt", "previous\r\n");
    if (round % 3 == 2) {
      write_file(outside_ / "target", "kept\n");
      fs::create_symlink("../home/target", dir_ / "vystup.txt");
    }
    // Both children wait at one pipe until both are started, so that they start together.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const auto wait_at_gate = [gate] {
      char byte;
      close(gate[1]);
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
    };
    StartedProgram first = start(wait_at_gate);
    StartedProgram second = start(wait_at_gate);
    close(gate[0]);
    close(gate[1]);  // both reads end: the runs go
    const ProgramResult a = first.finish();
    const ProgramResult b = second.finish();
    SCOPED_TRACE("round " + std::to_string(round));
    // Each run writes the output whole or, finding it held, changes nothing; at least one writes
    // it. (A run that ended before the other began leaves both whole.)
    for (const ProgramResult* r : {&a, &b}) {
      EXPECT_TRUE((r->status == 0 && r->errors.empty()) || (r->status == 1 && r->errors == locked))
          << r->status << " " << r->errors;
    }
    EXPECT_EQ(std::min(a.status, b.status), 0);
    if (a.status != b.status) ++contended;
    EXPECT_EQ(output(), expected);
    if (round % 3 == 2) {
      EXPECT_EQ(read_file(outside_ / "target"), "kept\n");
    }
  }
  // Whether they met is the scheduler's choice: ARunUnderWayHoldsTheOutputAgainstASecond holds
  // one run while the other starts.
  std::cout << "[ note ] the runs met in " << contended << " of 24 rounds\n";
}

TEST_P(UntrustedFolderTest, AFifoOutputIsWrittenForItsReader) {
  page("a.htm", "<a href=\"a.html\"><a href=\"b.html\">");
  ASSERT_EQ(mkfifo((dir_ / "vystup.txt").c_str(), 0644), 0);
  // The run waits for a reader, as a shell's redirection does; the reader comes once it waits.
  StartedProgram started = start();
  // Once the run sleeps in its open, the open of the reader lets both go on.
  ASSERT_TRUE(waits_at_a_fifo(started.pid())) << "the run never waited at the FIFO";
  EXPECT_EQ(read_file(dir_ / "vystup.txt"), "a.html\r\nb.html\r\n");
  const ProgramResult r = started.finish();
  EXPECT_EQ(r.status, 0);
  // The wait is said, once, so that a user does not wait in silence.
  EXPECT_EQ(r.errors, std::string(kPrefix) + "waiting for a reader of 'vystup.txt'\n");
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A reader already there: nothing to say.
  const int reader = open((dir_ / "vystup.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ProgramResult second = run();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.errors, "");
  char got[64] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 16);
  EXPECT_EQ(std::string(got), "a.html\r\nb.html\r\n");
  close(reader);
}

// Binds a listening socket at `path`; returns its descriptor.
int bind_socket(const fs::path& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return s;
}

TEST_P(UntrustedFolderTest, AnOutputThatCannotBeAFileIsRefused) {
  page("a.htm", "<a href=\"a.html\">");
  struct Case {
    const char* reason;
    std::function<bool()> make;  // false: the system refuses to make it
  };
  int sock = -1;
  const Case cases[] = {
      {"Is a directory", [&] { return fs::create_directory(dir_ / "vystup.txt"); }},
      {"Is a socket",
       [&] {
         sock = bind_socket(dir_ / "vystup.txt");
         return true;
       }},
      // A loop device's node, which the run must not even open.
      {"Is a block device",
       [&] { return mknod((dir_ / "vystup.txt").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }},
      // The full device's node: written, it would say that no space is left.
      {"Is a character device",
       [&] { return mknod((dir_ / "vystup.txt").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }},
  };
  for (const Case& c : cases) {
    if (!c.make()) {
      std::cout << "[ skipped ] " << c.reason << ": cannot make it here\n";
      continue;
    }
    struct stat before {};
    lstat((dir_ / "vystup.txt").c_str(), &before);
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot create 'vystup.txt': " + c.reason + "\n");
    struct stat after {};
    EXPECT_EQ(lstat((dir_ / "vystup.txt").c_str(), &after), 0) << c.reason;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.reason << ": the name was replaced";
    fs::remove(dir_ / "vystup.txt");
    if (sock >= 0) close(sock);
    sock = -1;
  }
}

TEST_P(UntrustedFolderTest, FifosAndSocketsNamedLikePagesAreNeverOpened) {
  page("a.htm", "<a href=\"a.html\">");
  ASSERT_EQ(mkfifo((dir_ / "fifo.html").c_str(), 0644), 0);
  fs::create_symlink("fifo.html", dir_ / "link-to-fifo.htm");
  const int sock = bind_socket(dir_ / "sock.html");
  page("z.htm", "<a href=\"z.html\">");
  // A writer waits at the FIFO for a reader: opening it would let the writer through.
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((dir_ / "fifo.html").c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_TRUE(waits_at_a_fifo(writer)) << "the FIFO's writer never waited";
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "a.html\r\nz.html\r\n");
  // A reader's open would have woken the writer before it returned, and a writer woken so never
  // sleeps there again but ends.
  EXPECT_TRUE(waits_at_a_fifo(writer)) << "the FIFO's writer was let through";
  int wstatus = 0;
  kill(writer, SIGKILL);
  waitpid(writer, &wstatus, 0);
  close(sock);
}

TEST_P(UntrustedFolderTest, EveryMessageIsOneLineWhateverTheNameHolds) {
  page("a.htm", "<a href=\"a.html\">");
  // Names of pages that cannot be opened: escape sequences that retitle and clear a terminal, a
  // newline that would forge a message of its own, a quote that would end the quoting.
  const std::string escapes = "a\033]0;PWNED\a\033[2J.html";
  const std::string forged = "b\nlinkharvest: cannot open 'c.htm': forged.html";
  const std::string quote = "it's.htm";
  for (const std::string& name : {escapes, forged, quote}) {
    fs::create_symlink("missing", dir_ / name);
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) +
                          "cannot open 'a'$'\\033'']0;PWNED'$'\\a\\033''[2J.html': "
                          "No such file or directory\n" +
                          kPrefix +
                          "cannot open 'b'$'\\n''linkharvest: cannot open '\\''c.htm'\\'': "
                          "forged.html': No such file or directory\n" +
                          kPrefix + "cannot open \"it's.htm\": No such file or directory\n");
  EXPECT_EQ(output(), "a.html\r\n");
}

TEST_P(UntrustedFolderTest, HeldFilesAreSaidToBeLocked) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  for (const char* held : {"b.htm", "vystup.txt"}) {
    write_file(dir_ / "vystup.txt", "previous\r\n");
    const int fd = open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const ProgramResult r = run();
    close(fd);
    EXPECT_EQ(r.status, 1) << held;
    const char* what = std::string(held) == "vystup.txt" ? "create" : "open";
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot " + what + " '" + held +
                            "': In use by another process (locked)\n");
    EXPECT_EQ(output(), std::string(held) == "vystup.txt" ? "previous\r\n" : "a.html\r\n");
  }
}

// The program run as the user `uid` (its group the same number), for Command::in_child.
void become(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
}

constexpr uid_t kNobody = 65534;

TEST_P(UntrustedFolderTest, AnOutputThatMayNotBeWrittenIsKeptAndNoPageRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out files of two users";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  page("a.htm", "<a href=\"a.html\">");
  // A page that cannot be opened: reading the pages would say so.
  fs::create_symlink("missing", dir_ / "b.htm");
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner, file_owner;
    mode_t file_mode;
    const char* reason;
  };
  const Case cases[] = {
      {"the user's own file set read-only", 0755, kNobody, kNobody, 0444, "Permission denied"},
      {"another's file in a folder that everyone may write", 0777, 0, 0, 0644, "Permission denied"},
      // The file itself may be written, but its name not given to a new file.
      {"another's file in a sticky folder", 01777, 0, 0, 0666, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(dir_.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.folder_mode), 0);
    write_file(dir_ / "vystup.txt", "previous\r\n");
    ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), c.file_mode), 0);
    struct stat before {};
    ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &before), 0);
    const ProgramResult r = start([] { become(kNobody); }, program_for_others()).finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot create 'vystup.txt': " + c.reason + "\n");
    struct stat after {};
    ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(output(), "previous\r\n");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "b.htm", "vystup.txt"}));
  }
}

TEST_P(UntrustedFolderTest, AnOutputOnAReadOnlyFileSystemIsKept) {
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  page("a.htm", "<a href=\"a.html\">");
  write_file(dir_ / "vystup.txt", "previous\r\n");
  ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot create 'vystup.txt': Read-only file system\n");
  EXPECT_EQ(output(), "previous\r\n");
  EXPECT_EQ(umount(dir_.c_str()), 0);
}

TEST_P(UntrustedFolderTest, AFolderThatMayNotBeWrittenHasItsOwnOutputWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out files of two users";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  page("a.htm", "<a href=\"a.html\">");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // root's: no new file of nobody's may be made
  write_file(dir_ / "vystup.txt", "previous, longer than the new output\r\n");
  ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), kNobody, kNobody), 0);
  struct stat before {};
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &before), 0);
  ProgramResult r = start([] { become(kNobody); }, program_for_others()).finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "a.html\r\n");
  struct stat after {};
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A file with a second name elsewhere is someone else's as well: it is not written.
  const std::string kept = "another's notes\n";
  write_file(outside_ / "notes", kept);
  ASSERT_EQ(chown((outside_ / "notes").c_str(), kNobody, kNobody), 0);
  fs::remove(dir_ / "vystup.txt");
  fs::create_hard_link(outside_ / "notes", dir_ / "vystup.txt");
  r = start([] { become(kNobody); }, program_for_others()).finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot create 'vystup.txt': Permission denied\n");
  EXPECT_EQ(read_file(outside_ / "notes"), kept);
}

// An access ACL as the system stores it: the header, then (tag, permissions, id) entries.
std::string acl_value(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string v;
  const auto put = [&v](std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v += static_cast<char>((x >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // the version
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return v;
}

std::string attribute(const fs::path& file, const char* name) {
  char value[1024];
  const ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

TEST_P(UntrustedFolderTest, TheNewOutputKeepsTheOldOnesAclAndSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  page("a.htm", "<a href=\"a.html\">");
  // The owner reads and writes, the owning group reads, the user nobody reads and writes (the mask
  // lets it), everybody else nothing.
  constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  const std::string acl = acl_value({{kUserObj, 6, ~0u},
                                     {kUser, 6, kNobody},
                                     {kGroupObj, 4, ~0u},
                                     {kMask, 6, ~0u},
                                     {kOther, 0, ~0u}});
  write_file(dir_ / "vystup.txt", "previous\r\n");
  if (setxattr((dir_ / "vystup.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(output(), "a.html\r\n");
  EXPECT_EQ(attribute(dir_ / "vystup.txt", "system.posix_acl_access"), acl);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);  // the group bits are the mask

  // The set-ID bits of the user's own file outlive the writes, which clear them.
  fs::remove(dir_ / "vystup.txt");
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  write_file(dir_ / "vystup.txt", "previous\r\n");
  ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), 06750), 0);
  r = start([] { become(kNobody); }, program_for_others()).finish();
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(output(), "a.html\r\n");
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06750u);
  EXPECT_EQ(st.st_uid, kNobody);
}

// The extended attribute `name` of `file` whatever its size, or "" when it has none.
std::string whole_attribute(const fs::path& file, const char* name) {
  const ssize_t size = getxattr(file.c_str(), name, nullptr, 0);
  if (size <= 0) return std::string();
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t n = getxattr(file.c_str(), name, value.data(), value.size());
  return n < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(n));
}

TEST_P(UntrustedFolderTest, AFolderThatMayNotBeListedLeavesTheOutputWrittenInPlaceAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out files of two users";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  page("a.htm", "<a href=\"a.html\">");
  write_file(dir_ / "vystup.txt", "previous\r\n");
  ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), kNobody, kNobody), 0);
  // Root's, searched by everyone, read and written by nobody else: no new file may be made, and
  // the listing is refused.
  ASSERT_EQ(chmod(dir_.c_str(), 0111), 0);
  const ProgramResult r = start([] { become(kNobody); }, program_for_others()).finish();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot read directory '.': Permission denied\n");
  EXPECT_EQ(output(), "previous\r\n");
}

// An old output with a name elsewhere may be another's file (a hard link to a program, made
// where fs.protected_hardlinks is 0): the new output is made as a new file is, with no owner,
// set-ID bit or attribute of the old one, its permission bits no wider than the old file's.
TEST_P(UntrustedFolderTest, AnOldOutputWithAnotherNameGivesTheNewOneNothingOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  page("a.htm", "<a href=\"a.html\">");
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"root's set-user-ID program", 0, 04755}, {"nobody's set-ID file", kNobody, 06775}};
  const fs::path program = outside_ / "program";
  const std::string kept = "#!/bin/sh\necho the program\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "vystup.txt");
    fs::remove(program);
    write_file(program, kept);
    ASSERT_EQ(chown(program.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
    const bool marked = setxattr(program.c_str(), "user.mark", "m", 1, 0) == 0;
    fs::create_hard_link(program, dir_ / "vystup.txt");
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(output(), "a.html\r\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0777 & ~c.mode, 0u);
    if (marked) {
      EXPECT_EQ(whole_attribute(dir_ / "vystup.txt", "user.mark"), "");
    }
    EXPECT_EQ(read_file(program), kept);
    ASSERT_EQ(lstat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
  }
}

// A folder's default ACL that names another user does not reach a new output whose old file had
// no ACL: its permissions are exactly the old mode.
TEST_P(UntrustedFolderTest, TheFoldersDefaultAclGivesTheNewOutputNothingTheOldLacked) {
  page("a.htm", "<a href=\"a.html\">");
  write_file(dir_ / "vystup.txt", "previous\r\n");
  ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), 0640), 0);
  constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  const std::string inherited = acl_value({{kUserObj, 7, ~0u},
                                           {kUser, 6, kNobody},
                                           {kGroupObj, 5, ~0u},
                                           {kMask, 7, ~0u},
                                           {kOther, 0, ~0u}});
  if (setxattr(dir_.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) !=
      0) {
    GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(output(), "a.html\r\n");
  EXPECT_EQ(whole_attribute(dir_ / "vystup.txt", "system.posix_acl_access"), "");
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Attribute lists and ACLs larger than any buffer of a fixed size are copied whole.
TEST_P(UntrustedFolderTest, BigAttributeListsAndAclsAreCopiedWhole) {
  // A small file system of its own where root may mount one: the main one may keep little room
  // for attributes.
  const bool mounted = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") == 0;
  page("a.htm", "<a href=\"a.html\">");
  std::vector<std::pair<std::string, std::string>> names;  // over 4 KiB of names
  for (int i = 0; i < 40; ++i) {
    std::string name = "user.";
    name.append(120, static_cast<char>('a' + i % 26));
    name += std::to_string(i);
    names.emplace_back(name, std::to_string(i));
  }
  constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  std::string acl = acl_value({{kUserObj, 6, ~0u}});  // over 8 KiB of entries
  for (std::uint32_t id = 10000; id < 11100; ++id) acl += acl_value({{kUser, 4, id}}).substr(4);
  acl += acl_value({{kGroupObj, 4, ~0u}, {kMask, 4, ~0u}, {kOther, 0, ~0u}}).substr(4);
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attributes;
    mode_t mode;  // the old file's, as its ACL leaves it
  } cases[] = {{"attribute names over 4 KiB", names, 0644},
               {"an ACL over 8 KiB", {{"system.posix_acl_access", acl}}, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "vystup.txt");
    write_file(dir_ / "vystup.txt", "previous\r\n");
    ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), 0644), 0);
    bool set = true;
    for (const auto& [name, value] : c.attributes) {
      set = set && setxattr((dir_ / "vystup.txt").c_str(), name.c_str(), value.data(), value.size(),
                            0) == 0;
    }
    if (!set) {
      if (mounted) umount(dir_.c_str());
      GTEST_SKIP() << "cannot give a file " << c.what << " here: " << std::strerror(errno);
    }
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(output(), "a.html\r\n");
    for (const auto& [name, value] : c.attributes) {
      EXPECT_EQ(whole_attribute(dir_ / "vystup.txt", name.c_str()), value) << name;
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "vystup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  if (mounted) {
    EXPECT_EQ(umount(dir_.c_str()), 0);
  }
}

// Started with its standard descriptors closed where /dev/null cannot be opened (a chroot without
// /dev, and without /proc), the run's files never take them: a message never reaches the output.
TEST_P(UntrustedFolderTest, ClosedStandardDescriptorsWithoutDevNullNeverTakeTheOutput) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing", dir_ / "broken.html");  // a page that cannot be opened: said
  write_file(dir_ / "vystup.txt", "previous\r\n");
  StartedProgram started = start([] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
      _exit(124);
    }
    for (int fd = 0; fd <= 2; ++fd) close(fd);
  });
  const ProgramResult r = started.finish();
  if (r.status == 124) GTEST_SKIP() << "cannot hide /dev and /proc in a mount namespace here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(output(), "a.html\r\n");
}

// Inside a user namespace of its own (`unshare -r` as nobody), the run holds a capability that
// counts for no file whose owner the namespace does not map: another user's output in a sticky
// folder fails before any page is read, as the rename at the end would.
TEST_P(UntrustedFolderTest, InAUserNamespaceAnotherUsersOutputInAStickyFolderFailsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lay out files of two users";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("missing", dir_ / "b.htm");  // a page that cannot be opened: said if read
  write_file(dir_ / "vystup.txt", "previous\r\n");
  ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), 1, 1), 0);
  ASSERT_EQ(chmod((dir_ / "vystup.txt").c_str(), 0666), 0);
  StartedProgram started = start(
      [] {
        become(kNobody);
        // A process that changed its user is kept from its own /proc files until it says otherwise.
        prctl(PR_SET_DUMPABLE, 1);
        const auto put = [](const char* path, const char* text) {
          const int fd = open(path, O_WRONLY);
          const bool ok = fd >= 0 && write(fd, text, std::strlen(text)) ==
                                         static_cast<ssize_t>(std::strlen(text));
          if (fd >= 0) close(fd);
          return ok;
        };
        if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 65534 1") || !put("/proc/self/gid_map", "0 65534 1")) {
          _exit(124);
        }
      },
      program_for_others());
  const ProgramResult r = started.finish();
  if (r.status == 124) GTEST_SKIP() << "cannot make a user namespace here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors,
            std::string(kPrefix) + "cannot create 'vystup.txt': Operation not permitted\n");
  EXPECT_EQ(output(), "previous\r\n");
}

// Under limits so low that the program barely starts, a run ends with its result, or with the one
// message for memory refused and the previous output: never by a signal.
TEST_P(UntrustedFolderTest, LowLimitsEndWithTheResultOrOneMessage) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more than these limits";
  page("a.htm", "<a href=\"a.html\">");
  const struct {
    const char* what;
    int resource;
    rlim_t from, to, step;  // KiB
  } limits[] = {
      // From 20 KiB: below it the system's loader itself faults now and then, before the
      // program's first instruction (as it does for /bin/true).
      {"ulimit -s", RLIMIT_STACK, 20, 32, 4},
      {"ulimit -d", RLIMIT_DATA, 200, 420, 4},
  };
  for (const auto& l : limits) {
    for (rlim_t kib = l.from; kib <= l.to; kib += l.step) {
      SCOPED_TRACE(std::string(l.what) + " " + std::to_string(kib));
      write_file(dir_ / "vystup.txt", "previous\r\n");
      const int resource = l.resource;
      const ProgramResult r = start([resource, kib] {
                                const struct rlimit limit = {kib * 1024, kib * 1024};
                                if (setrlimit(resource, &limit) != 0) _exit(124);
                              }).finish();
      EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
      EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "vystup.txt"}));
      if (r.status == 127) continue;  // the system could not load the program at all
      if (r.status == 0) {
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(output(), "a.html\r\n");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, std::string(kPrefix) + "cannot run: Cannot allocate memory\n");
        EXPECT_EQ(output(), "previous\r\n");
      }
    }
  }
}

// Runs `command` through the shell; its words and output go into `log`.
bool shell(const std::string& command, std::string* log) {
  const int rc = std::system(("(" + command + ") >>'" + *log + "' 2>&1").c_str());
  return rc == 0;
}

// A FAT or exFAT file system, served in user space as a USB stick's would be, from an image in
// `store`, mounted on `at` until it goes. refusal() says why not when it could not be mounted.
class UserSpaceVolume {
 public:
  enum class Kind { kFat, kExfat };
  UserSpaceVolume(Kind kind, const fs::path& store, const fs::path& at)
      : at_(at), log_((store / "volume.log").string()) {
    const std::string image = (store / "volume.img").string();
    if (geteuid() != 0) {
      refusal_ = "needs root to mount a file system";
      return;
    }
    if (!shell("truncate -s 16M '" + image + "'", &log_)) {
      refusal_ = "cannot make an image";
      return;
    }
    if (kind == Kind::kFat) {
      if (!shell("mkfs.vfat '" + image + "'", &log_) ||
          !shell("fusefat -o rw+ '" + image + "' '" + at.string() + "'", &log_)) {
        refusal_ = "cannot serve FAT in user space (fusefat): " + read_file(log_);
        return;
      }
    } else {
      // The exFAT server takes a block device: the image's loop device.
      const std::string device = (store / "volume.dev").string();
      if (!shell("mkfs.exfat '" + image + "'", &log_) ||
          !shell("losetup -f --show '" + image + "' >'" + device + "'", &log_)) {
        refusal_ = "cannot make an exFAT loop device: " + read_file(log_);
        return;
      }
      device_ = read_file(device);
      while (!device_.empty() && device_.back() == '\n') device_.pop_back();
      if (!shell("mount.exfat-fuse '" + device_ + "' '" + at.string() + "'", &log_)) {
        refusal_ = "cannot serve exFAT in user space (exfat-fuse): " + read_file(log_);
        return;
      }
    }
    mounted_ = true;
  }
  ~UserSpaceVolume() {
    if (mounted_) shell("umount '" + at_.string() + "'", &log_);
    if (!device_.empty()) shell("losetup -d '" + device_ + "'", &log_);
  }
  UserSpaceVolume(const UserSpaceVolume&) = delete;
  UserSpaceVolume& operator=(const UserSpaceVolume&) = delete;

  const std::string& refusal() const { return refusal_; }

 private:
  fs::path at_;
  std::string log_;
  std::string device_;
  std::string refusal_;
  bool mounted_ = false;
};

// FAT and exFAT have no unnamed files, no hard links, no owners and no modes (FAT refuses chmod):
// every run there goes by the temporary name and must still work, run after run.
TEST_P(UntrustedFolderTest, FatAndExfatVolumesServeRunAfterRun) {
  for (const auto kind : {UserSpaceVolume::Kind::kFat, UserSpaceVolume::Kind::kExfat}) {
    const char* what = kind == UserSpaceVolume::Kind::kFat ? "FAT" : "exFAT";
    SCOPED_TRACE(what);
    const UserSpaceVolume volume(kind, outside_, dir_);
    if (!volume.refusal().empty()) {
      std::cout << "[ skipped ] " << what << ": " << volume.refusal() << "\n";
      continue;
    }
    page("a.htm", "<a href=\"a.html\">");
    page("b.htm", "<a href=\"b.html\">");
    for (int round = 0; round < 3; ++round) {
      const ProgramResult r = run();
      EXPECT_EQ(r.status, 0) << round;
      EXPECT_EQ(r.errors, "") << round;
      EXPECT_EQ(output(), "a.html\r\nb.html\r\n") << round;
      EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "b.htm", "vystup.txt"}));
    }
    // A signal that ends the run leaves no temporary name behind. The run is held at its message
    // for d.htm, which the test holds locked, with the temporary name in place.
    std::string links;
    for (int i = 0; i < 200000; ++i) links += "<a href=\"p" + std::to_string(i) + ".x\">\n";
    page("c.htm", links);
    page("d.htm", "<a href=\"d.html\">");
    const int held = open((dir_ / "d.htm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::set<std::string> names = {"a.htm", "b.htm", "c.htm", "d.htm", "vystup.txt"};
    for (const int sig : {SIGQUIT, SIGUSR1, SIGALRM}) {
      FullPipe errors;
      const std::function<void()> to_errors = errors.as_standard_error();
      StartedProgram started = start([&to_errors] {
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        to_errors();
      });
      ASSERT_TRUE(waits_in(started.pid(), kPipeWrite)) << "the run ended before its message";
      EXPECT_EQ(names_in(dir_).size(), names.size() + 1) << "no temporary name";
      kill(started.pid(), sig);
      errors.close_reader();
      const ProgramResult r = started.finish();
      EXPECT_EQ(r.signal, sig) << strsignal(sig);
      EXPECT_EQ(names_in(dir_), names) << strsignal(sig);
      EXPECT_EQ(output(), "a.html\r\nb.html\r\n") << strsignal(sig);
    }
    close(held);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
}

TEST_P(UntrustedFolderTest, APageNameLongerThan255BytesIsReadByItsWholeName) {
  const UserSpaceVolume volume(UserSpaceVolume::Kind::kExfat, outside_, dir_);
  if (!volume.refusal().empty()) GTEST_SKIP() << volume.refusal();
  // exFAT allows 255 UTF-16 units: this name has 134 of them in 269 bytes. Its first 255 bytes
  // name another file, which is no page and must not be read in its place.
  std::string cut = "a";
  for (int i = 0; i < 127; ++i) cut += "\xC3\xA9";  // U+00E9, two bytes
  ASSERT_EQ(cut.size(), 255u);
  const std::string whole = cut + "\xC3\xA9\xC3\xA9.htm";
  page(whole, "<a href=\"whole.html\">");
  page(cut, "<a href=\"cut.html\">");
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(output(), "whole.html\r\n");
}

TEST_P(UntrustedFolderTest, WithoutProcTheRunStillPutsItsOutputInPlace) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
  page("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("a.htm", dir_ / "b.htm");  // a page by a link, opened by name
  // As root, and as a user who may not link a file by its descriptor alone (before Linux 6.10).
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  }
  for (const bool as_nobody : {false, true}) {
    if (as_nobody && !root) continue;
    SCOPED_TRACE(as_nobody ? "as nobody" : "as the test's user");
    write_file(dir_ / "vystup.txt", "previous\r\n");
    if (root) {
      ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), kNobody, kNobody), 0);
    }
    // The program alone sees an empty file system over /proc, as in a container without one.
    StartedProgram started = start(
        [as_nobody] {
          if (unshare(CLONE_NEWNS) != 0 ||
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
            _exit(124);
          }
          if (as_nobody) become(kNobody);
        },
        as_nobody ? program_for_others() : LINKHARVEST_PROGRAM);
    const ProgramResult r = started.finish();
    if (r.status == 124) GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(output(), "a.html\r\na.html\r\n");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.htm", "b.htm", "vystup.txt"}));
  }
}

TEST_P(UntrustedFolderTest, EachMessageIsOneWrite) {
  // A pipe in packet mode keeps each write a packet of its own: a message in two writes would be
  // two reads.
  int packets[2];
  if (pipe2(packets, O_DIRECT) != 0) GTEST_SKIP() << "no packet pipes here";
  for (const char* name : {"a.htm", "b.htm", "c.htm"}) fs::create_symlink("missing", dir_ / name);
  const int to = packets[1];
  const ProgramResult r = start([to] {
                            if (dup2(to, STDERR_FILENO) != STDERR_FILENO) _exit(125);
                          }).finish();
  close(packets[1]);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> got;
  char buf[4096];
  for (ssize_t n; (n = read(packets[0], buf, sizeof buf)) > 0;) got.emplace_back(buf, n);
  close(packets[0]);
  std::vector<std::string> expected;
  for (const char* name : {"a.htm", "b.htm", "c.htm"}) {
    expected.push_back(std::string(kPrefix) + "cannot open '" + name +
                       "': No such file or directory\n");
  }
  EXPECT_EQ(got, expected);
}

TEST_P(UntrustedFolderTest, APageSwappedForAFifoNeverReleasesItsWriter) {
  page("a.htm", "<a href=\"a.html\">");
  page("swap.htm", "<a href=\"swap.html\">");
  // The FIFO waits beside the page under a name no page has; its writer waits for a reader at a
  // name of its own outside, which stays the FIFO's.
  ASSERT_EQ(mkfifo((outside_ / "fifo").c_str(), 0644), 0);
  fs::create_hard_link(outside_ / "fifo", dir_ / ".spare");
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((outside_ / "fifo").c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_TRUE(waits_at_a_fifo(writer)) << "the FIFO's writer never waited";
  // The two names trade files without a pause while the runs go on.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      renameat2(AT_FDCWD, (dir_ / "swap.htm").c_str(), AT_FDCWD, (dir_ / ".spare").c_str(),
                RENAME_EXCHANGE);
    }
  });
  int runs = 0;
  for (; runs < 100; ++runs) {
    int wstatus = 0;
    if (waitpid(writer, &wstatus, WNOHANG) != 0) break;
    const ProgramResult r = run();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.errors;
  }
  done = true;
  swapper.join();
  EXPECT_TRUE(waits_at_a_fifo(writer))
      << "the FIFO's writer was let through after " << runs << " runs";
  int wstatus = 0;
  kill(writer, SIGKILL);
  waitpid(writer, &wstatus, 0);
}

// For Command::in_child: the program alone sees a mount of its own over /proc: an empty tmpfs, as
// in a container without /proc, where `fake_fd_target` is empty; else a folder of links standing
// for /proc/self/fd, each number naming `fake_fd_target`, as a chroot's /proc that is a plain
// folder may. Ends the child with 124 where the system refuses the mount.
void hide_proc(const char* fake_fd_target) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) {
    _exit(124);
  }
  if (*fake_fd_target == '\0') return;
  if (mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0) _exit(124);
  for (int n = 0; n < 256; ++n) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", n);
    if (symlink(fake_fd_target, link) != 0) _exit(124);
  }
}

TEST_P(UntrustedFolderTest, AProcThatIsNoProcfsIsNotTrusted) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc in a namespace";
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  page("a.htm", "<a href=\"a.html\">");
  // The user's own file outside, which the fake /proc names for every descriptor.
  const std::string kept = "<a href=\"secret.html\">\n";
  const std::string secret = (outside_ / "secret").string();
  write_file(secret, kept);
  ASSERT_EQ(chown(secret.c_str(), kNobody, kNobody), 0);
  struct Case {
    const char* what;
    bool as_nobody;  // in a folder of root's, where nobody may make no file: written in place
  };
  for (const Case& c : {Case{"as root", false}, Case{"as nobody, in place", true}}) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "vystup.txt", "previous\r\n");
    if (c.as_nobody) {
      ASSERT_EQ(chown((dir_ / "vystup.txt").c_str(), kNobody, kNobody), 0);
    }
    const char* target = secret.c_str();
    const bool as_nobody = c.as_nobody;
    const ProgramResult r = start([target, as_nobody] {
                              hide_proc(target);
                              if (as_nobody) become(kNobody);
                            }).finish();
    if (r.status == 124) GTEST_SKIP() << "cannot mount over /proc in a mount namespace here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(output(), "a.html\r\n");
    EXPECT_EQ(read_file(secret), kept) << "the file that the fake /proc named was written";
  }
}

TEST_P(UntrustedFolderTest, LinksIntoTheDescriptorTableGiveOneResultOnAnyNumberOfThreads) {
  // Many pages, so that several readers hold pages at once, and links into the process's own
  // descriptors among them: each would read whatever the run holds under its number at that
  // moment. They are refused alike, whichever numbers are held.
  std::string expected, errors;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    if (i % 10 == 5) {
      static const char* const kTables[] = {"/proc/self/fd/", "/dev/fd/", "/proc/thread-self/fd/"};
      const std::string table = kTables[(i / 10) % 3];
      fs::create_symlink(table + std::to_string(i / 10), dir_ / name);
      errors +=
          std::string(kPrefix) + "cannot open '" + name + "': Too many levels of symbolic links\n";
      continue;
    }
    std::string data;
    for (int j = 0; j < 1 + i % 5; ++j) {
      const std::string link = std::string(name) + "#" + std::to_string(j) + ".x";
      data += "<a href=\"" + link + "\">\r\n";
      expected += link + "\r\n";
    }
    page(name, data);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, errors);
    EXPECT_EQ(output(), expected);
  }
}

TEST_P(UntrustedFolderTest, WithoutProcAPageSwappedMeanwhileIsNeverPassedOverNorADeviceOpened) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
  page("a.htm", "<a href=\"a.html\">");
  page("swap.htm", "<a href=\"swap.html\">");
  page("z.htm", "<a href=\"z.html\">");
  // A FIFO outside whose writer waits for a reader at a name of its own.
  ASSERT_EQ(mkfifo((outside_ / "fifo").c_str(), 0644), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((outside_ / "fifo").c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  struct Case {
    const char* what;
    std::function<void()> make_spare;  // makes ".spare", which trades places with the page
    std::string other;                 // the output when the page is read as ".spare"
  };
  const Case cases[] = {
      {"another page", [&] { page(".spare", "<a href=\"spare.html\">"); },
       "a.html\r\nspare.html\r\nz.html\r\n"},
      {"a link to a FIFO", [&] { fs::create_symlink(outside_ / "fifo", dir_ / ".spare"); },
       "a.html\r\nz.html\r\n"},
  };
  bool refused = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make_spare();
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) {
        renameat2(AT_FDCWD, (dir_ / "swap.htm").c_str(), AT_FDCWD, (dir_ / ".spare").c_str(),
                  RENAME_EXCHANGE);
      }
    });
    int passed_over = 0, reported = 0, runs = 0;
    for (; runs < 100; ++runs) {
      const ProgramResult r = start([] { hide_proc(""); }).finish();
      if (r.status == 124) {
        refused = true;
        break;
      }
      const std::string out = output();
      if (r.status == 1) {
        ++reported;
        EXPECT_EQ(r.errors, std::string(kPrefix) +
                                "cannot open 'swap.htm': Replaced while it was being opened\n");
        EXPECT_EQ(out, "a.html\r\nz.html\r\n");
      } else {
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        if (out == "a.html\r\nz.html\r\n" && c.other != out) ++passed_over;
        EXPECT_TRUE(out == "a.html\r\nswap.html\r\nz.html\r\n" || out == c.other) << out;
      }
    }
    done = true;
    swapper.join();
    fs::remove(dir_ / ".spare");
    fs::remove(dir_ / "swap.htm");
    page("swap.htm", "<a href=\"swap.html\">");
    if (refused) break;
    EXPECT_EQ(passed_over, 0) << "of " << runs << " runs (" << reported << " reported)";
    int wstatus = 0;
    EXPECT_EQ(waitpid(writer, &wstatus, WNOHANG), 0) << "the FIFO's writer was let through";
  }
  kill(writer, SIGKILL);
  int wstatus = 0;
  waitpid(writer, &wstatus, 0);
  if (refused) GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
}

INSTANTIATE_TEST_SUITE_P(Processors, UntrustedFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneProcessor" : "AllProcessors";
                         });

}  // namespace
}  // namespace linkharvest
