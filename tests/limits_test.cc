// The built program under the limits a user or a service manager sets: little memory (RLIMIT_AS)
// and few free descriptors (many inherited, RLIMIT_NOFILE close above them). A run on all the
// processors gives exactly what a run on one gives whenever the one completes, and it never aborts.
// Also each allocation of memory refused in turn, from the first the process makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "files.h"
#include "program.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using linkharvest::Command;
using linkharvest::hold_to_one_processor;
using linkharvest::kSanitized;
using linkharvest::ProgramResult;
using linkharvest::read_file;
using linkharvest::run_program;
using linkharvest::TempDir;
using linkharvest::write_file;

constexpr rlim_t kMiB = 1 << 20;

struct Result {
  int status = -1;  // the exit status, or -(signal) when a signal ended the program
  std::string errors;
  std::string output;

  friend bool operator==(const Result&, const Result&) = default;
};

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
    // Pages enough to keep every reader busy, and a large one among them that several readers
    // share; one page that cannot be read, which every run reports alike.
    char name[32];
    for (int i = 0; i < 3000; ++i) {
      std::snprintf(name, sizeof name, "p%04d.htm", i);
      std::string data = "<html><a href=\"" + std::string(name) + ".html\">";
      for (int j = 0; j < i % 7; ++j) data += "<a href=\"x" + std::to_string(j) + ".html\"> text";
      write_file(in_dir(name), data);
    }
    std::string big;
    for (int i = 0; big.size() < (12u << 20); ++i) {
      big += "<p>text " + std::to_string(i) + " <a href=\"big/" + std::to_string(i) + ".html\">";
    }
    write_file(in_dir("p1500-big.htm"), big);
    fs::create_directory(in_dir("p2000-dir.htm"));
    clean_ = run(false, {});
    ASSERT_EQ(clean_.status, 0) << clean_.errors;
    ASSERT_GT(clean_.output.size(), 1000000u);
  }

  std::string in_dir(const std::string& name) const { return dir_.path() + "/" + name; }

  // Runs the program in the directory, on one processor or all it may use; `in_child` sets the
  // limits just before the exec.
  Result run(bool one_processor, const std::function<void()>& in_child) {
    fs::remove(in_dir("vystup.txt"));
    Command c;
    c.words = {LINKHARVEST_PROGRAM};
    c.in_child = [one_processor, in_child] {
      if (one_processor) hold_to_one_processor();
      if (in_child) in_child();
    };
    const ProgramResult p = run_program(c, dir_.path());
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

  TempDir dir_{"linkharvest-limits-"};
  Result clean_;  // a run without limits
};

// Sets the limit `what` to `value`, soft and hard alike.
void limit(int what, rlim_t value) {
  const struct rlimit l = {value, value};
  if (setrlimit(what, &l) != 0) _exit(126);
}

TEST_F(LimitsTest, AMemoryLimitUnderWhichOneProcessorCompletesGivesItsResultOnAll) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory fits under no limit of address space";
  // The limits tried, from tight to loose: below the first that lets one processor complete, a
  // run may fail, but with a message and status 1, never by a signal.
  const rlim_t kLimits[] = {8 * kMiB,  12 * kMiB, 16 * kMiB, 20 * kMiB, 24 * kMiB,
                            32 * kMiB, 40 * kMiB, 48 * kMiB, 64 * kMiB, 96 * kMiB};
  int completed = 0;
  for (const rlim_t bytes : kLimits) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(bytes / kMiB) + " MiB");
    const auto set = [bytes] { limit(RLIMIT_AS, bytes); };
    const Result one = run(true, set);
    const Result all = run(false, set);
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

TEST_F(LimitsTest, InheritedDescriptorsNearTheLimitGiveTheResultOfOneReader) {
  // The program inherits descriptors up to a few below RLIMIT_NOFILE: the standard three, the
  // folder's lock, the output and one page (or the listing) at a time is all one reader needs.
  if (kSanitized) {
    GTEST_SKIP()
        << "a sanitizer's runtime checks open descriptors of their own, which are not free";
  }
  constexpr rlim_t kFiles = 64;
  for (const int free : {3, 4, 6}) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    const auto set = [free] {
      limit(RLIMIT_NOFILE, kFiles);
      // Every descriptor above the standard ones becomes one that is not closed on exec, so that
      // the program inherits them all; then the last `free` are closed.
      const int null = open("/dev/null", O_RDONLY);
      if (null < 0) _exit(126);
      for (int fd = 3; fd < static_cast<int>(kFiles); ++fd) {
        if (fd != null && dup2(null, fd) != fd) _exit(126);
      }
      for (int fd = static_cast<int>(kFiles) - free; fd < static_cast<int>(kFiles); ++fd) close(fd);
    };
    const Result one = run(true, set);
    EXPECT_TRUE(same(one, clean_));
    EXPECT_TRUE(same(run(false, set), one));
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
    const std::string count = dir_.path() + "-count";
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
