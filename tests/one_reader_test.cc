// The run on several threads against the run on one, under what the run's own count and plan
// cannot see: a descriptor limit that falls once the run has counted (an outside prlimit, a full
// file table), reads that do not return past a page's end or after a failed write, a page the
// writer takes aside, and a file system that gives short reads and fails every read that reaches
// a bad byte. Each case gives what the one reader gives: output, messages, status, and the opens
// each page sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sanitizer.h"
#include "faulty_posix_calls.h"
#include "files.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "program.h"
#include "runtime/text.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 4;

struct Outcome {
  int status = -1;
  std::vector<std::string> messages;
  std::string output;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Tells a difference without printing outputs of megabytes.
::testing::AssertionResult same(const Outcome& many, const Outcome& one) {
  if (many == one) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "status " << many.status << " where " << one.status << " was expected; "
          << many.output.size() << " bytes of output where " << one.output.size()
          << " were expected; " << many.messages.size() << " messages where " << one.messages.size()
          << " were expected";
  for (std::size_t i = 0; i < std::min<std::size_t>(many.messages.size(), 5); ++i) {
    failure << "\n  " << many.messages[i];
  }
  return failure;
}

// A page of `size` bytes whose values are `tag`-N.html, in tags that piece starts cut.
std::string page_of(std::size_t size, const std::string& tag) {
  std::string page;
  for (int i = 0; page.size() < size; ++i) {
    page.append("<p class=\"c\">").append(static_cast<std::size_t>(i % 40), 't');
    page.append(" <a href=\"").append(tag).append("-").append(std::to_string(i)).append(".html\">");
  }
  page.resize(size);
  return page;
}

// The state of each thread of a process, as /proc shows it.
struct TaskState {
  long syscall = -1;  // the system call it waits in; -1: running or runnable
  long switches = 0;  // its context switches so far
};

std::map<int, TaskState> task_states(const std::string& process) {
  std::map<int, TaskState> states;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(process + "/task", ec)) {
    const std::string task = e.path().string();
    TaskState s;
    std::ifstream syscall_file(task + "/syscall");
    std::string first;
    if (!(syscall_file >> first)) continue;  // gone meanwhile
    if (first != "running") s.syscall = std::strtol(first.c_str(), nullptr, 10);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        s.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    states[std::stoi(e.path().filename().string())] = s;
  }
  return states;
}

// Whether a thread waits on the clock alone (a sanitizer's background thread does); the run
// never does.
bool sleeps_on_the_clock(const TaskState& s) {
  return s.syscall == SYS_nanosleep || s.syscall == SYS_clock_nanosleep;
}

// Whether, between the two looks, every thread but `except` slept in the system call `in` without
// running once: all of them slept at one moment, and none but an outside call can wake them.
bool all_slept_between(const std::map<int, TaskState>& before,
                       const std::map<int, TaskState>& after, int except, long in,
                       const std::map<int, long>& others = {}) {
  if (before.size() != after.size()) return false;
  for (const auto& [tid, b] : before) {
    auto it = after.find(tid);
    if (it == after.end()) return false;
    const TaskState& a = it->second;
    if (tid == except || (sleeps_on_the_clock(a) && sleeps_on_the_clock(b))) continue;
    auto other = others.find(tid);
    const long wanted = other != others.end() ? other->second : in;
    if (b.syscall != wanted || a.syscall != wanted || a.switches != b.switches) return false;
  }
  return true;
}

// Reads made to wait until release(), and then failed as an interrupted network read would
// finally fail.
class HeldReads {
 public:
  int hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    released_cv_.wait(lock, [&] { return released_; });
    return EIO;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int held_ = 0;
};

class ParallelRunOneReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
    home_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    if (!home_.empty()) fs::current_path(home_);
  }

  // A harvest of the folder on `threads` threads through `calls`, which must leave nothing open.
  static Outcome harvest(int threads, FaultyPosixCalls& calls) {
    Outcome o = harvest_only(threads);
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    return o;
  }
  // `keep_readers`: returns without waiting for the readers that the run left inside reads.
  static Outcome harvest_only(int threads, bool keep_readers = false) {
    Outcome o;
    fs::remove(kOutputName);
    o.status = run(
        ShortString(), [&](std::string_view m) { o.messages.emplace_back(m); }, threads);
    EXPECT_EQ(inoutres, 0);
    if (!keep_readers) wait_for_page_readers();
    std::error_code ec;
    if (fs::exists(kOutputName, ec)) o.output = read_file(kOutputName);
    return o;
  }

  TempDir dir_{"linkharvest-one-reader-"};
  fs::path home_;
};

bool is_page(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".htm") == 0;
}

// An open of a page fails as it does once RLIMIT_NOFILE has fallen below what the run counted,
// or once the system's file table is full: while two descriptors of pages are open, which leaves
// room for one reader and its page (the look at a page and the page itself), and no more.
TEST_F(ParallelRunOneReaderTest, ADescriptorLimitThatFallsAfterTheCountGivesTheOneReadersRun) {
  char name[32];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    write_file(name, page_of(300 + static_cast<std::size_t>(i % 9) * 200, name));
  }
  write_file("p100-big.htm", page_of(kSplitFrom + 3 * kPieceSize + 77, "big"));
  write_file("p200-mid.htm", page_of(kSplitFrom / 2, "mid"));
  for (const int error : {EMFILE, ENFILE}) {
    SCOPED_TRACE(std::strerror(error));
    const auto limit = [error](const std::string& file, const std::vector<std::string>& open) {
      if (!is_page(file)) return 0;
      return std::count_if(open.begin(), open.end(), is_page) >= 2 ? error : 0;
    };
    Outcome one;
    std::vector<std::string> one_opened;
    {
      FaultyPosixCalls calls;
      calls.refuse_open = limit;
      one = harvest(1, calls);
      one_opened = calls.opened;
    }
    ASSERT_EQ(one.status, kExitSuccess) << (one.messages.empty() ? "" : one.messages[0]);
    FaultyPosixCalls calls;
    calls.refuse_open = limit;
    EXPECT_TRUE(same(harvest(kThreads, calls), one));
  }
}

// Where the run on one thread never reads (past the 0x1A or the failed read that ends a page
// read in pieces, or anything once a write of the output has failed), reads that never return
// hold nothing: the run returns with the one reader's result while they still wait. They are let
// go afterwards and end on their own.
TEST_F(ParallelRunOneReaderTest, ReadsTheOneReaderNeverMakesDoNotHoldTheRun) {
  constexpr std::uint64_t kBadByte = kPieceSize + kPieceSize / 2;  // in the second piece
  std::string big = page_of(kSplitFrom + 2 * kPieceSize + 99, "big");
  write_file("a.htm", page_of(2000, "a"));
  for (const char* later : {"c.htm", "d.htm", "e.htm", "f.htm", "g.htm", "h.htm"}) {
    write_file(later, page_of(5000, later));
  }
  // The output the run may write before a write fails: that of the values that end before the
  // bad byte.
  std::size_t output_limit = 0;
  {
    write_file("big.htm", big.substr(0, kBadByte));
    FaultyPosixCalls calls;
    output_limit = harvest(1, calls).output.size();
  }
  struct Case {
    const char* what;
    bool ctrl_z;       // a 0x1A at the bad byte ends the page
    bool bad_read;     // a read that reaches the bad byte fails
    bool bad_write;    // a write of the output past output_limit fails
    bool later_pages;  // the readers of the pages after big.htm are held as well
  };
  const Case cases[] = {
      {"a 0x1A in the second piece", true, false, false, false},
      {"a failed read in the second piece", false, true, false, false},
      {"a failed write of the output", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string page = big;
    if (c.ctrl_z) page[kBadByte] = '\x1a';
    write_file("big.htm", page);
    const auto rules = [&c, output_limit](FaultyPosixCalls& calls, HeldReads* held,
                                          const std::thread::id* writer) {
      calls.before_read = [&c, held, writer](const std::string& file, std::uint64_t offset,
                                             std::size_t n) {
        if (c.bad_read && file == "big.htm" && offset <= kBadByte && kBadByte - offset < n) {
          return EIO;
        }
        if (held == nullptr) return 0;
        // Past the block the one reader's last read of big.htm asks for.
        const bool past_end = file == "big.htm" && offset >= 2 * kPieceSize;
        const bool later =
            c.later_pages && file > "big.htm" && std::this_thread::get_id() != *writer;
        return past_end || later ? held->hold() : 0;
      };
      if (c.bad_write) {
        calls.before_write = [output_limit](const std::string& file, std::uint64_t offset,
                                            std::size_t n) {
          const bool output = file == kUnnamedFile || file.rfind(".vystup.txt.", 0) == 0;
          return output && offset + n > output_limit ? EFBIG : 0;
        };
      }
    };
    Outcome one;
    {
      FaultyPosixCalls calls;
      rules(calls, nullptr, nullptr);
      one = harvest(1, calls);
    }
    EXPECT_EQ(one.status, c.ctrl_z ? kExitSuccess : kExitFailure);

    FaultyPosixCalls calls;
    HeldReads held;
    std::thread::id writer_id;
    std::mutex writer_known;
    writer_known.lock();
    rules(calls, &held, &writer_id);
    Outcome many;
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      writer_known.lock();  // writer_id is set
      writer_known.unlock();
      many = harvest_only(kThreads, true);
      returned.store(true);
    });
    writer_id = writer.get_id();
    writer_known.unlock();
    // Either the run returns, or every one of its threads comes to wait at once: on the held
    // reads, or on each other for them.
    const int self = static_cast<int>(syscall(SYS_gettid));
    bool held_the_run = false;
    for (auto before = task_states("/proc/self"); !returned.load();) {
      sched_yield();
      const auto after = task_states("/proc/self");
      if (!returned.load() && held.held() > 0 &&
          all_slept_between(before, after, self, SYS_futex)) {
        held_the_run = true;
        break;
      }
      before = after;
    }
    held.release();
    writer.join();
    EXPECT_FALSE(held_the_run) << "the run waited for reads that one reader never makes ("
                               << held.held() << " held)";
    EXPECT_TRUE(same(many, one));
    // The readers let go end on their own, closing what they held.
    wait_for_page_readers();
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
  }
}

// A page the writer takes aside and finds larger than one chunk of output goes to a worker open,
// as it is (a worker that shares the writer's descriptor table), or back to the writer as the head
// page: each page is opened as often as the one reader opens it. Each worker's read of a page
// waits until the writer has opened a later page (or every later page is open), so that the
// writer is the one to take pages aside; the writer's read of the first page waits until a worker
// has opened one, so that the writer does not read every page itself before the workers start.
TEST_F(ParallelRunOneReaderTest, APageTakenAsideIsOpenedOnceAsByTheOneReader) {
  constexpr int kPages = 8;
  constexpr int kGated = kPages - 3;
  const auto page_name = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%d.htm", i);
    return std::string(name);
  };
  for (int i = 0; i < kPages; ++i) {
    write_file(page_name(i), page_of(kChunkSize + 40000 + static_cast<std::size_t>(i), "v"));
  }
  // The opens of pages (each worker with a descriptor table of its own opens its
  // /proc/thread-self/fd too).
  const auto opens_of = [](const std::vector<std::string>& opened) {
    std::map<std::string, int> n;
    for (const std::string& name : opened) {
      if (name.rfind(".htm") == name.size() - 4) ++n[name];
    }
    return n;
  };
  std::map<std::string, int> one_opens;
  Outcome one;
  {
    FaultyPosixCalls calls;
    one = harvest(1, calls);
    one_opens = opens_of(calls.opened);
  }
  ASSERT_EQ(one.status, kExitSuccess);
  bool aside = false;
  for (int round = 0; round < 10 && !aside; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::thread::id writer = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    int writer_latest = -1;  // the latest page the writer has opened
    bool worker_opened = false;
    std::vector<bool> opened(kPages);
    const auto index = [](const std::string& file) {
      return file.size() > 5 && file[0] == 'p' ? std::atoi(file.c_str() + 1) : -1;
    };
    FaultyPosixCalls calls;
    calls.after_open = [&](const std::string& file) {
      const int i = index(file);
      if (i < 0) return;
      std::lock_guard lock(m);
      opened[static_cast<std::size_t>(i)] = true;
      if (std::this_thread::get_id() == writer) {
        writer_latest = std::max(writer_latest, i);
      } else {
        worker_opened = true;
      }
      cv.notify_all();
    };
    calls.before_read = [&](const std::string& file, std::uint64_t, std::size_t) {
      const int i = index(file);
      if (i == 0 && std::this_thread::get_id() == writer) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return worker_opened; });
        return 0;
      }
      if (i < 0 || i >= kGated || std::this_thread::get_id() == writer) return 0;
      std::unique_lock lock(m);
      const auto later_open = [&] {
        return std::all_of(opened.begin() + i + 1, opened.end(), [](bool b) { return b; });
      };
      cv.wait(lock, [&] { return writer_latest > i || later_open(); });
      if (writer_latest > i) aside = true;
      return 0;
    };
    const Outcome many = harvest(kThreads / 2, calls);
    EXPECT_TRUE(same(many, one));
    EXPECT_EQ(opens_of(calls.opened), one_opens);
  }
  EXPECT_TRUE(aside) << "the writer never took a page aside";
}

// A worker with a descriptor table of its own reopens a page it has looked at through
// /proc/thread-self/fd, never by name: where that is refused, the page goes back to the writer,
// which opens it as the one reader does; a large page split in the writer's table is then read by
// the writer alone. The run is the one reader's.
TEST_F(ParallelRunOneReaderTest, APageAWorkerCannotReopenInItsOwnTableGoesBackToTheWriter) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "under ThreadSanitizer no worker has a descriptor table of its own";
  }
  char name[32];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    write_file(name, page_of(300 + static_cast<std::size_t>(i % 7) * 500, name));
  }
  write_file("p150-big.htm", page_of(kSplitFrom + 2 * kPieceSize + 5, "big"));
  Outcome one;
  {
    FaultyPosixCalls calls;
    one = harvest(1, calls);
  }
  ASSERT_EQ(one.status, kExitSuccess);
  for (const int error : {EACCES, ENOENT, EMFILE}) {
    SCOPED_TRACE(std::strerror(error));
    std::atomic<int> refused{0};
    FaultyPosixCalls calls;
    calls.refuse_path = [&](const std::string& path) {
      if (path.rfind("/proc/thread-self/fd/", 0) != 0) return 0;
      ++refused;
      return error;
    };
    const Outcome many = harvest(kThreads, calls);
    EXPECT_TRUE(same(many, one));
    EXPECT_GT(refused.load(), 0) << "no worker reopened a page in a table of its own";
  }
}

// A file system that gives short reads and fails every read whose bytes reach a bad one: the run
// on several threads ends each page where the one reader's read fails, with the same values
// before it, whichever reader reads which part.
TEST_F(ParallelRunOneReaderTest, ShortReadsWithABadByteEndThePageWhereTheOneReaderEndsIt) {
  const std::uint64_t big_size = kSplitFrom + 2 * kPieceSize + 1234;
  write_file("a.htm", page_of(3000, "a"));
  write_file("big.htm", page_of(big_size, "big"));
  write_file("mid.htm", page_of(2 * kPieceSize + 4321, "mid"));
  write_file("z.htm", page_of(3000, "z"));
  struct Bad {
    const char* file;
    std::uint64_t offset;
  };
  const Bad bads[] = {
      {"big.htm", kPieceSize + kPieceSize / 2},  // inside a piece
      {"big.htm", 2 * kPieceSize},               // the first byte of a piece
      {"big.htm", 3 * kPieceSize - 100},         // among the bytes a piece looks back at
      {"big.htm", big_size - 1},                 // the last byte
      {"mid.htm", kPieceSize + 77},              // a page read whole
  };
  const std::function<std::size_t(std::size_t)> shortens[] = {
      [](std::size_t n) { return std::min<std::size_t>(n, 333333); },
      [](std::size_t n) { return (n + 1) / 2; },
      [](std::size_t n) { return n > 1 ? n - 1 : n; },
  };
  for (const Bad& bad : bads) {
    for (std::size_t s = 0; s < std::size(shortens); ++s) {
      SCOPED_TRACE(std::string(bad.file) + " bad at " + std::to_string(bad.offset) +
                   ", short reads #" + std::to_string(s));
      const auto rules = [&](FaultyPosixCalls& calls) {
        calls.shorten_read = shortens[s];
        calls.before_read = [&bad](const std::string& file, std::uint64_t offset, std::size_t n) {
          return file == bad.file && offset <= bad.offset && bad.offset - offset < n ? EIO : 0;
        };
      };
      Outcome one;
      {
        FaultyPosixCalls calls;
        rules(calls);
        one = harvest(1, calls);
      }
      ASSERT_EQ(one.messages.size(), 1u);
      EXPECT_EQ(one.messages[0],
                std::string("linkharvest: cannot read '") + bad.file + "': " + std::strerror(EIO));
      FaultyPosixCalls calls;
      rules(calls);
      EXPECT_TRUE(same(harvest(kThreads, calls), one));
    }
  }
}

// The built program, with RLIMIT_NOFILE lowered from outside (prlimit) once it has counted its
// descriptors: the output is a FIFO whose reader waits until the program is stalled writing to
// it, with every reader idle, and then lowers the limit to what the run's own descriptors and one
// page need, before it reads on.
class ParallelRunFallingLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
  }
  std::string in_dir(const std::string& name) const { return dir_.path() + "/" + name; }

  struct Result {
    int status = -1;
    std::string errors;
    std::string output;
    bool stalled = false;  // the program was seen stalled at the full FIFO
  };

  // The limit under which `pid` has room for `room` descriptors beside those it holds that are
  // not pages: one above the room-th lowest number those leave free.
  static rlim_t limit_leaving(int pid, int room) {
    std::vector<int> own;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(e.path(), link_ec).string();
      if (link_ec || is_page(target)) continue;
      own.push_back(std::stoi(e.path().filename().string()));
    }
    int fd = 0;
    for (int left = room;; ++fd) {
      if (std::find(own.begin(), own.end(), fd) == own.end() && --left == 0) break;
    }
    return static_cast<rlim_t>(fd) + 1;
  }

  Result run(bool one_processor) {
    Result r;
    const std::string fifo = in_dir("vystup.txt");
    fs::remove(fifo);
    if (mkfifo(fifo.c_str(), 0644) != 0) return r;
    // Open before the program starts, so that it finds its reader at once.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return r;
    Command c;
    c.words = {LINKHARVEST_PROGRAM};
    if (one_processor) c.in_child = hold_to_one_processor;
    StartedProgram program(c, dir_.path());
    const int pid = program.pid();
    // The program's main thread waits in a write to the full FIFO while every other thread waits
    // for it.
    const std::string proc = "/proc/" + std::to_string(pid);
    for (auto before = task_states(proc); pid > 0;) {
      sched_yield();
      const auto after = task_states(proc);
      if (after.empty()) break;  // it ended: the FIFO holds all of its output
      if (all_slept_between(before, after, -1, SYS_futex, {{pid, SYS_write}})) {
        r.stalled = true;
        break;
      }
      before = after;
    }
    if (r.stalled) {
      // One page: the look at it and the page itself.
      const rlim_t most = limit_leaving(pid, 2);
      const struct rlimit l = {most, most};
      if (prlimit(pid, RLIMIT_NOFILE, &l, nullptr) != 0) r.stalled = false;
    }
    fcntl(reader, F_SETFL, 0);
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(reader, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      r.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reader);
    const ProgramResult p = program.finish();
    r.status = p.signal != 0 ? -p.signal : p.status;
    r.errors = p.errors;
    return r;
  }

  TempDir dir_{"linkharvest-falling-limit-"};
};

TEST_F(ParallelRunFallingLimitTest, ALimitLoweredMidRunGivesTheOneReadersRun) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime opens descriptors of its own, which the limit set "
                    "here leaves no room for";
  }
  char name[32];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(name, sizeof name, "p%04d.htm", i);
    std::string data;
    for (int j = 0; j < 3 + i % 5; ++j) {
      data += "<a href=\"" + std::string(name) + "/" + std::to_string(j) + ".html\"> text ";
    }
    write_file(in_dir(name), data);
  }
  const Result one = run(true);
  ASSERT_TRUE(one.stalled) << "the program on one processor never stalled at its output";
  ASSERT_EQ(one.status, 0) << one.errors;
  ASSERT_GT(one.output.size(), 65536u);
  const Result all = run(false);
  ASSERT_TRUE(all.stalled) << "the program never stalled at its output";
  EXPECT_EQ(all.status, one.status);
  EXPECT_TRUE(all.errors == one.errors)
      << std::count(all.errors.begin(), all.errors.end(), '\n')
      << " messages, the first: " << all.errors.substr(0, all.errors.find('\n'));
  EXPECT_TRUE(all.output == one.output)
      << all.output.size() << " bytes where " << one.output.size() << " were expected";
}

// Whether process `pid` has ended (it is gone, or a zombie waiting to be reaped).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// The built program over a page on a FUSE file system (held_read_fs) whose reads past the block
// its 0x1A ends in never return until the kernel interrupts them, as a hung network mount's:
// the program on all processors ends with the one reader's result, and its process ends, where
// one reader never reads there.
TEST(ParallelRunHeldReadTest, AProgramWhoseReadsPastThePagesEndHangEndsWithTheOneReadersResult) {
  const std::string fs_program = LINKHARVEST_HELD_READ_FS;
  if (fs_program.empty()) GTEST_SKIP() << "held_read_fs is not built (no libfuse3 here)";
  TempDir mount("linkharvest-held-mount-");
  TempDir run_dir("linkharvest-held-run-");
  ASSERT_FALSE(mount.path().empty() || run_dir.path().empty());
  const std::string page = mount.path() + "/big.htm";
  Command fs;
  fs.words = {fs_program, mount.path()};
  StartedProgram server(fs, run_dir.path());
  for (struct stat st{}; stat(page.c_str(), &st) != 0;) {
    if (ended(server.pid())) {
      const ProgramResult r = server.finish();
      GTEST_SKIP() << "cannot mount a FUSE file system here: " << r.errors;
    }
    sched_yield();
  }
  write_file(run_dir.path() + "/a.htm", page_of(3000, "a"));
  fs::create_symlink(page, run_dir.path() + "/big.htm");
  write_file(run_dir.path() + "/c.htm", page_of(3000, "c"));
  const auto outcome = [&](const ProgramResult& p) {
    Outcome o;
    o.status = p.signal != 0 ? -p.signal : p.status;
    if (!p.errors.empty()) o.messages.push_back(p.errors);
    o.output = read_file(run_dir.path() + "/vystup.txt");
    fs::remove(run_dir.path() + "/vystup.txt");
    return o;
  };
  Command one_processor;
  one_processor.words = {LINKHARVEST_PROGRAM};
  one_processor.in_child = hold_to_one_processor;
  const Outcome one = outcome(run_program(one_processor, run_dir.path()));
  EXPECT_EQ(one.status, 0);

  Command all;
  all.words = {LINKHARVEST_PROGRAM};
  StartedProgram many(all, run_dir.path());
  // Either the program ends, or every one of its threads comes to wait at once, on the held
  // reads or on each other, while the file system waits for a request.
  const std::string proc = "/proc/" + std::to_string(many.pid());
  const std::string server_proc = "/proc/" + std::to_string(server.pid());
  const auto look = [&] {
    auto states = task_states(proc);
    for (const auto& [tid, state] : task_states(server_proc)) states[-tid] = state;
    return states;
  };
  bool held_the_run = false;
  for (auto before = look(); !ended(many.pid());) {
    sched_yield();
    const auto after = look();
    bool waits = before.size() == after.size() && !after.empty();
    for (const auto& [tid, a] : after) {
      // A thread asleep on the clock (a sanitizer's runtime at the exit) wakes by itself.
      auto b = before.find(tid);
      const bool server_thread = tid < 0;
      const bool in_wait = server_thread ? a.syscall == SYS_read
                                         : a.syscall == SYS_futex || a.syscall == SYS_pread64;
      waits = waits && b != before.end() && b->second.syscall == a.syscall && in_wait &&
              b->second.switches == a.switches;
    }
    if (waits && !ended(many.pid())) {
      held_the_run = true;
      kill(many.pid(), SIGKILL);  // its held reads are interrupted, and it ends
      break;
    }
    before = after;
  }
  const Outcome result = outcome(many.finish());
  EXPECT_FALSE(held_the_run) << "the program waited for reads that one reader never makes";
  EXPECT_TRUE(same(result, one));
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.finish().status, 0);
}

}  // namespace
}  // namespace linkharvest
