// The built program under the limits a user or a service manager sets: little memory (RLIMIT_AS)
// and few free descriptors (many inherited, RLIMIT_NOFILE close above them), and under what slows
// it down: an output whose reader pauses, a stop by a signal. A run on all the processors gives
// exactly what a run on one gives whenever the one completes, and it never aborts. Then random
// folders on 2, 3 and all processors against one. Last, each allocation of memory refused in
// turn, from the first the process makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sanitizer.h"
#include "files.h"
#include "harvest/parallel_harvest.h"
#include "program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using linkharvest::Command;
using linkharvest::hold_to_one_processor;
using linkharvest::kPieceSize;
using linkharvest::kSanitized;
using linkharvest::kSplitFrom;
using linkharvest::ProgramCopy;
using linkharvest::ProgramResult;
using linkharvest::read_file;
using linkharvest::run_program;
using linkharvest::StartedProgram;
using linkharvest::TempDir;
using linkharvest::write_file;

constexpr rlim_t kMiB = 1 << 20;

struct Result {
  int status = -1;  // the exit status, or -(signal) when a signal ended the program
  std::string errors;
  std::string output;

  friend bool operator==(const Result&, const Result&) = default;
};

// Leaves the calling process the first `n` processors of its affinity set (all of them for 0), for
// Command::in_child; exits with status 125 where the system refuses.
void hold_to_processors(int n) {
  if (n == 0) return;
  if (n == 1) {
    hold_to_one_processor();
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(125);
  cpu_set_t first;
  CPU_ZERO(&first);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &first);
      ++kept;
    }
  }
  if (sched_setaffinity(0, sizeof first, &first) != 0) _exit(125);
}

// Waits until `fd` has bytes to read or the process `pid` (a child not yet waited for) has ended;
// false when the system gives no way to wait for both.
bool readable_or_ended(int fd, pid_t pid) {
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) return false;
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
  int n;
  while ((n = poll(fds, 2, -1)) < 0 && errno == EINTR) {
  }
  close(ended);
  return n > 0;
}

// Runs the program on all processors (0), or on the first `n`.
constexpr int kAll = 0;

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
  }

  // Pages enough to keep every reader busy, and a large one among them that several readers
  // share; one page that cannot be read, which every run reports alike.
  void many_pages() {
    char name[32];
    for (int i = 0; i < 3000; ++i) {
      std::snprintf(name, sizeof name, "p%04d.htm", i);
      std::string data = "<html><a href=\"" + std::string(name) + ".html\">";
      for (int j = 0; j < i % 7; ++j) data += "<a href=\"x" + std::to_string(j) + ".html\"> text";
      write_file(in_dir(name), data);
    }
    std::string big;
    for (int i = 0; big.size() < 3 * kSplitFrom; ++i) {
      big += "<p>text " + std::to_string(i) + " <a href=\"big/" + std::to_string(i) + ".html\">";
    }
    write_file(in_dir("p1500-big.htm"), big);
    fs::create_directory(in_dir("p2000-dir.htm"));
    clean_ = run(1, {});
    ASSERT_EQ(clean_.status, 0) << clean_.errors;
    ASSERT_GT(clean_.output.size(), kSplitFrom);
  }

  // Three pages one after another, of more output each than the memory of every reader's chunks
  // together, among small ones: a page like that holds its descriptor until the writer has
  // written nearly all of it, while the readers beside it go on to the next pages.
  void pages_of_much_output() {
    const std::string value(100, 'v');
    std::string heavy;
    for (int i = 0; heavy.size() < (18u << 20); ++i) {
      heavy += "<a href=\"" + std::to_string(i) + value + ".html\">";
    }
    char name[32];
    for (int i = 0; i < 300; ++i) {
      std::snprintf(name, sizeof name, "p%03d.htm", i);
      write_file(in_dir(name), i / 3 == 40 ? heavy : "<a href=\"" + std::string(name) + ".x\">");
    }
    clean_ = run(1, {});
    ASSERT_EQ(clean_.status, 0) << clean_.errors;
    ASSERT_GT(clean_.output.size(), 3 * (16u << 20));
  }

  std::string in_dir(const std::string& name) const { return dir_.path() + "/" + name; }

  Command command(int processors, const std::function<void()>& in_child,
                  const std::string& program = LINKHARVEST_PROGRAM) const {
    Command c;
    c.words = {program};
    c.in_child = [processors, in_child] {
      hold_to_processors(processors);
      if (in_child) in_child();
    };
    return c;
  }

  // Runs the program (the built one, or `program`) in the directory, on `processors`; `in_child`
  // sets the limits just before the exec.
  Result run(int processors, const std::function<void()>& in_child,
             const std::string& program = LINKHARVEST_PROGRAM) {
    fs::remove(in_dir("vystup.txt"));
    const ProgramResult p = run_program(command(processors, in_child, program), dir_.path());
    Result r;
    r.status = p.signal != 0 ? -p.signal : p.status;
    r.errors = p.errors;
    r.output = read_file(in_dir("vystup.txt"));
    return r;
  }

  // Tells a difference without printing outputs of megabytes.
  static ::testing::AssertionResult same(const Result& many, const Result& one) {
    if (many == one) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "status " << many.status << " where " << one.status << " was expected; "
           << many.output.size() << " bytes of output where " << one.output.size()
           << " were expected; messages:\n"
           << many.errors.substr(0, 2000) << "\nwhere one processor gave:\n"
           << one.errors.substr(0, 2000);
  }

  void expect_one_readers_result(std::initializer_list<int> frees);

  TempDir dir_{"linkharvest-limits-"};
  Result clean_;  // a run on one processor without limits
};

// Sets the limit `what` to `value`, soft and hard alike.
void limit(int what, rlim_t value) {
  const struct rlimit l = {value, value};
  if (setrlimit(what, &l) != 0) _exit(126);
}

// For Command::in_child: RLIMIT_NOFILE 64 and every descriptor below it open but the last `free`,
// inherited (not closed on exec).
std::function<void()> inherited_all_but(int free) {
  return [free] {
    constexpr int kFiles = 64;
    limit(RLIMIT_NOFILE, kFiles);
    // Standard input is /dev/null; no descriptor need be free for the copies.
    for (int fd = 3; fd < kFiles; ++fd) {
      if (dup2(STDIN_FILENO, fd) != fd) _exit(126);
    }
    for (int fd = kFiles - free; fd < kFiles; ++fd) close(fd);
  };
}

// With each count of descriptors free, one processor gives the run without limits, and all of
// them give what one gives.
void LimitsTest::expect_one_readers_result(std::initializer_list<int> frees) {
  for (const int free : frees) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    const Result one = run(1, inherited_all_but(free));
    EXPECT_TRUE(same(one, clean_));
    EXPECT_TRUE(same(run(kAll, inherited_all_but(free)), one));
  }
}

TEST_F(LimitsTest, AMemoryLimitUnderWhichOneProcessorCompletesGivesItsResultOnAll) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory fits under no limit of address space";
  many_pages();
  // The limits tried, from tight to loose: below the first that lets one processor complete, a
  // run may fail, but with a message and status 1, never by a signal.
  const rlim_t kLimits[] = {8 * kMiB,  12 * kMiB, 16 * kMiB, 20 * kMiB, 24 * kMiB,
                            32 * kMiB, 40 * kMiB, 48 * kMiB, 64 * kMiB, 96 * kMiB};
  int completed = 0;
  for (const rlim_t bytes : kLimits) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(bytes / kMiB) + " MiB");
    const auto set = [bytes] { limit(RLIMIT_AS, bytes); };
    const Result one = run(1, set);
    const Result all = run(kAll, set);
    for (const Result* r : {&one, &all}) {
      EXPECT_TRUE(r->status == 0 || r->status == 1) << "status " << r->status << "\n" << r->errors;
      EXPECT_LE(std::count(r->errors.begin(), r->errors.end(), '\n'), 1) << r->errors;
    }
    if (one.status != 0) {
      EXPECT_EQ(completed, 0) << "one processor failed under more memory than it completed in";
      continue;
    }
    ++completed;
    EXPECT_TRUE(same(one, clean_));
    EXPECT_TRUE(same(all, one));
  }
  if (completed == 0) GTEST_SKIP() << "no limit tried lets even one processor complete here";
  // The loop on one processor fits within the tighter limits, where the readers beside it do not.
  EXPECT_GE(completed, 2);
}

// The reason why descriptor tests skip under a sanitizer.
constexpr char kSanitizerDescriptors[] =
    "a sanitizer's runtime checks open descriptors of their own, which are not free";

TEST_F(LimitsTest, InheritedDescriptorsNearTheLimitGiveTheResultOfOneReader) {
  // The program inherits descriptors up to a few below RLIMIT_NOFILE: the standard three, the
  // folder's lock, the output and one page (or the listing) at a time is all one reader needs.
  if (kSanitized) GTEST_SKIP() << kSanitizerDescriptors;
  many_pages();
  expect_one_readers_result({3, 4, 6});
}

TEST_F(LimitsTest, PagesOfMuchOutputUnderFewDescriptorsGiveTheResultOfOneReader) {
  if (kSanitized) GTEST_SKIP() << kSanitizerDescriptors;
  pages_of_much_output();
  expect_one_readers_result({3, 4, 5, 6, 8});
}

// The output is a FIFO, read by this test; the run is held up mid-way for longer than any wait a
// reader could once afford: the FIFO's reader pauses, or the run is stopped and continued. The
// pauses provoke; the result is only compared.
TEST_F(LimitsTest, AnOutputThatStallsOrAStoppedRunGivesTheResultOfOneReader) {
  if (kSanitized) GTEST_SKIP() << kSanitizerDescriptors;
  pages_of_much_output();
  enum class Stall { kReaderPauses, kRunStopped };
  for (const Stall stall : {Stall::kReaderPauses, Stall::kRunStopped}) {
    SCOPED_TRACE(stall == Stall::kReaderPauses ? "the reader pauses" : "SIGSTOP, then SIGCONT");
    fs::remove(in_dir("vystup.txt"));
    ASSERT_EQ(mkfifo(in_dir("vystup.txt").c_str(), 0644), 0);
    // The reader is there before the program starts, as a pipeline's reader is, so that the
    // program's open finds it at once and says nothing of waiting for one.
    const int fifo = open(in_dir("vystup.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    StartedProgram started(command(kAll, inherited_all_but(4)), dir_.path());
    ASSERT_GT(started.pid(), 0);
    // A read of a FIFO that no writer holds ends at once: the reads start once the program's
    // first bytes are in it, and from then on the program holds its end open until it is done.
    ASSERT_TRUE(readable_or_ended(fifo, started.pid())) << "cannot wait for the program";
    ASSERT_EQ(fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK), 0);
    std::string got;
    char block[65536];
    bool stalled = false;
    for (;;) {
      const ssize_t n = read(fifo, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.append(block, static_cast<std::size_t>(n));
      if (!stalled && got.size() >= (4u << 20)) {
        stalled = true;
        if (stall == Stall::kRunStopped) {
          kill(started.pid(), SIGSTOP);
          // The pause starts once the kernel has stopped every thread of the run.
          siginfo_t info{};
          ASSERT_EQ(waitid(P_PID, static_cast<id_t>(started.pid()), &info, WSTOPPED | WNOWAIT), 0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (stall == Stall::kRunStopped) kill(started.pid(), SIGCONT);
      }
    }
    close(fifo);
    const ProgramResult p = started.finish();
    EXPECT_TRUE(stalled) << "the run ended before it was held up";
    Result r;
    r.status = p.signal != 0 ? -p.signal : p.status;
    r.errors = p.errors;
    r.output = got;
    EXPECT_TRUE(same(r, clean_));
  }
  fs::remove(in_dir("vystup.txt"));
}

// The user the program runs as in the next test where the test runs as root, who reads every file.
constexpr uid_t kNobody = 65534;

TEST_F(LimitsTest, LockedAndUnreadablePagesAmongManyUnderFewDescriptors) {
  if (kSanitized) GTEST_SKIP() << kSanitizerDescriptors;
  // Each refused page takes a descriptor for a moment: the open succeeds, the lock or the
  // permission fails it.
  std::vector<int> locks;
  char name[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "p%04d.htm", i);
    write_file(in_dir(name), "<a href=\"" + std::string(name) + ".x\"><a href=\"more.x\">");
    if (i % 13 == 5) {
      const int fd = open(in_dir(name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
      locks.push_back(fd);
    }
    if (i % 17 == 3) {
      ASSERT_EQ(chmod(in_dir(name).c_str(), 0), 0);
    }
  }
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  }
  // The user nobody may not enter the build tree: it runs a copy.
  const ProgramCopy program(LINKHARVEST_PROGRAM);
  ASSERT_FALSE(program.path().empty());
  const auto limits = [as_root](int free) {
    return [as_root, free] {
      inherited_all_but(free)();
      if (as_root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(125);
      }
    };
  };
  for (const int free : {3, 4, 6}) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    const Result one = run(1, limits(free), program.path());
    if (one.status == 125 || one.status == 126) {
      GTEST_SKIP() << "cannot run as another user here: " << one.status << one.errors;
    }
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(std::count(one.errors.begin(), one.errors.end(), '\n'), 132) << one.errors;
    EXPECT_NE(one.errors.find("Permission denied"), std::string::npos) << one.errors;
    EXPECT_TRUE(same(run(kAll, limits(free), program.path()), one));
  }
  for (const int fd : locks) close(fd);
}

// Fills `dir` with a random folder of what a run meets: pages near the size from which a page is
// read in pieces, empty pages, FIFOs, links, unreadable pages, directories and small pages.
void fill_random_folder(const std::string& dir, std::mt19937& rng) {
  const auto pick = [&](std::uint32_t n) { return rng() % n; };
  const auto in_dir = [&](const std::string& name) { return dir + "/" + name; };
  const int entries = 20 + static_cast<int>(pick(60));
  int big = 0;
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    const std::string path = in_dir(name);
    switch (pick(12)) {
      case 0: {
        // Near the size from which a page is read in pieces, and just past a piece's end.
        if (big++ >= 2) break;
        const std::uint64_t sizes[] = {kSplitFrom - 1, kSplitFrom, kSplitFrom + 1,
                                       kSplitFrom + kPieceSize - 1, kSplitFrom + kPieceSize + 1};
        const std::uint64_t size = sizes[pick(5)];
        std::string data;
        while (data.size() < size) {
          data += pick(3) == 0 ? "<a href=\"" + std::to_string(data.size()) + ".html\">"
                               : std::string(pick(300), 't') + (pick(2) ? ">" : "<b ");
        }
        data.resize(size);
        write_file(path, data);
        break;
      }
      case 1:
        write_file(path, "");
        break;
      case 2:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
      case 3:
        fs::create_symlink(pick(2) ? "p000.htm" : "missing.htm", path);
        break;
      case 4:
        write_file(path, "<a href=\"unreadable.x\">");
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        break;
      case 5:
        fs::create_directory(path);
        break;
      default: {
        std::string data;
        for (std::uint32_t j = pick(200); j > 0; --j) {
          data += "<a href=\"" + std::string(name) + "/" + std::to_string(j) + ".x\"> t ";
        }
        write_file(path, data);
        break;
      }
    }
  }
}

// Random folders of what a run meets, each harvested on 2, 3 and all processors: the result is
// the one processor's. Run under ThreadSanitizer as well, so their count is kept small.
TEST(ParallelRunStressTest, RandomFoldersGiveTheResultOfOneProcessor) {
  constexpr int kFolders = 8;
  std::mt19937 rng(2026);
  for (int folder = 0; folder < kFolders; ++folder) {
    SCOPED_TRACE("folder " + std::to_string(folder));
    TempDir dir("linkharvest-stress-");
    ASSERT_FALSE(dir.path().empty());
    const auto in_dir = [&](const std::string& name) { return dir.path() + "/" + name; };
    ASSERT_NO_FATAL_FAILURE(fill_random_folder(dir.path(), rng));
    // Without a sanitizer, every other folder is also run with few descriptors free.
    int free = 0;
    if (!kSanitized && folder % 2 == 1) free = 4 + folder % 4;
    SCOPED_TRACE(free == 0 ? "descriptors as inherited" : std::to_string(free) + " free");
    const auto harvest = [&](int processors) {
      fs::remove(in_dir("vystup.txt"));
      Command c;
      c.words = {LINKHARVEST_PROGRAM};
      c.in_child = [processors, free] {
        hold_to_processors(processors);
        if (free != 0) inherited_all_but(free)();
      };
      const ProgramResult p = run_program(c, dir.path());
      Result r;
      r.status = p.signal != 0 ? -p.signal : p.status;
      r.errors = p.errors;
      r.output = read_file(in_dir("vystup.txt"));
      return r;
    };
    const Result one = harvest(1);
    for (const int processors : {2, 3, kAll}) {
      const Result many = harvest(processors);
      EXPECT_EQ(many.status, one.status) << processors << " processors";
      EXPECT_EQ(many.errors, one.errors) << processors << " processors";
      EXPECT_TRUE(many.output == one.output)
          << processors << " processors: " << many.output.size() << " bytes where "
          << one.output.size() << " were expected";
    }
  }
}

}  // namespace

namespace {

// A small folder, run with the n-th allocation of the process refused, for every n from the first
// to the last a clean run makes: each run gives the clean run's result (the memory refused had a
// way round) or ends with the one message for want of memory (after the messages of the pages
// read before), exit status 1, and the folder as it was. Never a signal, never an abort.
class AllocationWalkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
    ASSERT_FALSE(count_dir_.path().empty()) << "cannot make a temporary directory";
    for (const char* name : {"a.htm", "b.htm", "c.htm"}) {
      write_file(in_dir(name), std::string("<a href=\"") + name + "l\"><a href=\"x.html\">");
    }
    fs::create_symlink("missing", in_dir("d.htm"));  // reported: its message takes memory
  }

  std::string in_dir(const std::string& name) const { return dir_.path() + "/" + name; }

  // One run with the `nth` allocation refused (0: none); *made is set to the count of
  // allocations the run made, where asked.
  Result run(long nth, long* made = nullptr) {
    write_file(in_dir("vystup.txt"), "previous\r\n");
    const std::string count = count_dir_.path() + "/count";
    Command c;
    c.words = {LINKHARVEST_PROGRAM};
    const bool one = GetParam();
    c.in_child = [one, nth, made, count] {
      if (one) hold_to_one_processor();
      setenv("LD_PRELOAD", LINKHARVEST_FAIL_ALLOCATION, 1);
      setenv("LINKHARVEST_FAIL_ALLOCATION", std::to_string(nth).c_str(), 1);
      if (made != nullptr) setenv("LINKHARVEST_ALLOCATIONS_TO", count.c_str(), 1);
    };
    const ProgramResult p = run_program(c, dir_.path());
    Result r;
    r.status = p.signal != 0 ? -p.signal : p.status;
    r.errors = p.errors;
    r.output = read_file(in_dir("vystup.txt"));
    if (made != nullptr) *made = std::atol(read_file(count).c_str());
    return r;
  }

  std::set<std::string> names() const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_.path())) n.insert(e.path().filename());
    return n;
  }

  TempDir dir_{"linkharvest-allocations-"};
  // Where the program writes its count of allocations: beside the folder, not in it, so that the
  // folder holds only what the run may leave.
  TempDir count_dir_{"linkharvest-allocation-count-"};
};

TEST_P(AllocationWalkTest, EachAllocationRefusedInTurnEndsInOneMessageOrTheCleanResult) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes the place of the C library's";
  long made = 0;
  const Result clean = run(0, &made);
  ASSERT_EQ(clean.status, 1) << clean.errors;  // the page that cannot be opened
  ASSERT_GT(made, 0) << "the preloaded allocator did not count: is the program linked statically?";
  const std::string refused = "linkharvest: cannot run: Cannot allocate memory\n";
  const std::set<std::string> before = names();
  int ended = 0;  // runs that ended for want of memory
  for (long nth = 1; nth <= made; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made) + " refused");
    const Result r = run(nth);
    EXPECT_EQ(names(), before);
    if (r == clean) continue;
    ++ended;
    EXPECT_EQ(r.status, 1);
    // Memory refused once the pages are read comes after what was said of them so far.
    const std::string said =
        r.errors.substr(0, r.errors.size() - std::min(r.errors.size(), refused.size()));
    EXPECT_EQ(r.errors, said + refused);
    EXPECT_EQ(clean.errors.rfind(said, 0), 0u) << r.errors;
    EXPECT_EQ(r.output, "previous\r\n");
  }
  // The argument list, the run's state and the listing are all taken before any page is read.
  EXPECT_GE(ended, 5);
}

INSTANTIATE_TEST_SUITE_P(Processors, AllocationWalkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneProcessor" : "AllProcessors";
                         });

}  // namespace
