// A large page read in pieces by several threads, in this process over a real directory, with
// each of its positional reads failed in turn, interrupted in turn, and made short; and the
// descriptor tables of the workers: each refused in turn, the page opened again in them failed in
// turn, and a page split in a worker's own table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sanitizer.h"
#include "faulty_posix_calls.h"
#include "files.h"
#include "harvest/descriptor_budget.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "harvest/split.h"
#include "platform/os_descriptors.h"
#include "platform/os_file.h"
#include "runtime/text.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 4;

struct Line {
  std::string value;
  std::size_t end;  // the offset just past the ">" that writes it
};

struct Outcome {
  int status = -1;
  std::vector<std::string> messages;
  std::string output;
};

class SplitSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "cannot make a temporary directory";
    home_ = fs::current_path();
    fs::current_path(dir_.path());
    // Pieces and a part, six where a split starts at four; tags that the pieces' starts cut.
    std::string page;
    for (int i = 0; page.size() < kSplitFrom + 2 * kPieceSize + 1000; ++i) {
      const std::string number = std::to_string(i);
      const std::string value = "v" + number + ".html";
      page.append("<p class=\"c\">item ").append(number).append(" <a href=\"").append(value);
      page.append("\" title=\"").append(static_cast<std::size_t>(i % 50), 't').append("\">");
      lines_.push_back({value, page.size()});
    }
    write_file("big.htm", page);
  }
  void TearDown() override {
    if (!home_.empty()) fs::current_path(home_);
  }

  // The output when only the bytes before `read` reach the scanner.
  std::string output(std::size_t read = std::string::npos) const {
    std::string out;
    for (const Line& l : lines_) {
      if (l.end <= read) out += l.value + "\r\n";
    }
    return out;
  }

  // The output of the page "a.htm" that the test puts before the large one.
  static constexpr char kSmall[] = "<a href=\"first.html\">";
  static constexpr char kSmallOutput[] = "first.html\r\n";

  static Outcome harvest(FaultyPosixCalls& calls) {
    Outcome o;
    o.status = run(
        ShortString(), [&](std::string_view m) { o.messages.emplace_back(m); }, kThreads);
    // Readers the run left inside reads past the page's end close what they hold as they end.
    wait_for_page_readers();
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    EXPECT_EQ(inoutres, 0);
    o.output = read_file("vystup.txt");
    return o;
  }

  TempDir dir_{"linkharvest-split-"};
  fs::path home_;
  std::vector<Line> lines_;
};

TEST_F(SplitSweepTest, EachPositionalReadFailedInTurn) {
  // Which reads a run makes once one has failed depends on the threads' timing (the pieces after
  // a failed one are dropped), so the sweep goes over the reads of a clean run, and a run whose
  // k-th read never came is no finding.
  int reads;
  {
    FaultyPosixCalls clean;
    const Outcome o = harvest(clean);
    ASSERT_EQ(o.status, kExitSuccess);
    ASSERT_TRUE(o.output == output());
    reads = clean.count(Call::kPread);
    ASSERT_GE(reads, static_cast<int>(kSplitFrom / kPieceSize) + 3)
        << "the page should have been read in pieces";
  }
  int pieces_failed = 0;
  for (int k = 1; k <= reads; ++k) {
    SCOPED_TRACE("pread #" + std::to_string(k));
    FaultyPosixCalls calls;
    calls.fault = Fault{Call::kPread, k, EIO};
    const Outcome o = harvest(calls);
    // The bytes before a piece are the last kLookBack bytes of the piece before it.
    if (!calls.hit.happened || (calls.hit.offset + kLookBack) % kPieceSize == 0) {
      // No k-th read, or it read the bytes before a piece again to settle its start: their
      // failure fails nothing, the piece takes the state the piece before it ended in.
      EXPECT_EQ(o.status, kExitSuccess);
      EXPECT_TRUE(o.output == output());
      continue;
    }
    // A piece: the page ends where one reader's read of those bytes would have failed.
    ++pieces_failed;
    EXPECT_EQ(o.status, kExitFailure);
    std::string message = "linkharvest: cannot read 'big.htm': ";
    message += std::strerror(EIO);
    EXPECT_EQ(o.messages, std::vector<std::string>{message});
    EXPECT_TRUE(o.output == output(calls.hit.offset))
        << o.output.size() << " bytes where " << output(calls.hit.offset).size()
        << " were expected";
  }
  EXPECT_GE(pieces_failed, 1);
}

TEST_F(SplitSweepTest, InterruptedAndShortPositionalReadsAreNoFailures) {
  for (int k = 1;; ++k) {
    FaultyPosixCalls calls;
    calls.fault = Fault{Call::kPread, k, EINTR};
    const Outcome o = harvest(calls);
    if (!calls.hit.happened) break;
    EXPECT_EQ(o.status, kExitSuccess) << "pread #" << k;
    EXPECT_TRUE(o.output == output()) << "pread #" << k;
  }
  for (const auto& shorten : {+[](std::size_t n) { return std::min<std::size_t>(n, 1000); },
                              +[](std::size_t n) { return (n + 1) / 2; }}) {
    FaultyPosixCalls calls;
    calls.shorten_read = shorten;
    const Outcome o = harvest(calls);
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_TRUE(o.messages.empty());
    EXPECT_TRUE(o.output == output());
  }
}

// A worker refused a descriptor table of its own shares the process's, as the writer does; the
// question whether the kernel has close_range at all, answered no, gives no worker one. Either way
// the run is the same.
TEST_F(SplitSweepTest, EachTableOfAWorkersOwnRefusedInTurn) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "under ThreadSanitizer no worker has a descriptor table of its own";
  }
  int asked = 0;
  for (const int error : {ENOMEM, EINVAL, ENOSYS}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("close_range #" + std::to_string(k) + " failing with " + std::strerror(error));
      FaultyPosixCalls calls;
      calls.fault = Fault{Call::kCloseRange, k, error};
      const Outcome o = harvest(calls);
      if (!calls.hit.happened) break;
      ++asked;
      EXPECT_EQ(o.status, kExitSuccess);
      EXPECT_EQ(o.messages, std::vector<std::string>{});
      EXPECT_TRUE(o.output == output());
    }
  }
  EXPECT_GE(asked, 3 * 2) << "the question and a worker's table at least";
}

// A worker in a table of its own reads the writer's page through the page opened again there:
// where a call of that open fails (the look through the writer's table, the reopen through the
// worker's own), the worker reads none of its pieces, and the others (the writer at least) read
// them all.
TEST_F(SplitSweepTest, EachOpenOfThePageAgainFailedInTurn) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "under ThreadSanitizer no worker has a descriptor table of its own";
  }
  int failed = 0;
  for (const Call call : {Call::kOpen, Call::kOpenat}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(call_name(call)) + " #" + std::to_string(k));
      FaultyPosixCalls calls;
      calls.fault = Fault{call, k, EACCES};
      const Outcome o = harvest(calls);
      if (!calls.hit.happened) break;
      const std::string& path = calls.hit.path;
      if (path.rfind("/proc/self/task/", 0) != 0 && path.rfind("/proc/thread-self/fd", 0) != 0) {
        continue;
      }
      ++failed;
      EXPECT_EQ(o.status, kExitSuccess);
      EXPECT_EQ(o.messages, std::vector<std::string>{});
      EXPECT_TRUE(o.output == output());
    }
  }
  EXPECT_GE(failed, 2) << "the page was never opened again";
  // Each fstat of the page in turn: the writer's open of it fails as a whole, and the page is
  // reported; any other (the page's place told for the split, a worker's check of its open again)
  // only keeps workers from its pieces (how many workers open it again depends on the threads).
  int kept_out = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("fstat #" + std::to_string(k));
    FaultyPosixCalls calls;
    calls.fault = Fault{Call::kFstat, k, EACCES};
    const Outcome o = harvest(calls);
    if (!calls.hit.happened) break;
    if (calls.hit.file != "big.htm") continue;
    if (o.status == kExitSuccess) {
      ++kept_out;
      EXPECT_EQ(o.messages, std::vector<std::string>{});
      EXPECT_TRUE(o.output == output());
      continue;
    }
    EXPECT_EQ(o.messages, std::vector<std::string>{std::string("linkharvest: cannot open ") +
                                                   "'big.htm': " + std::strerror(EACCES)});
    EXPECT_EQ(o.output, "");
  }
  EXPECT_GE(kept_out, 1) << "the fstat that tells the split page's place was never failed";
}

// A large page that a worker opens before it is the head page lies in that worker's own table:
// the worker keeps it until it is the head page, splits it, and stays with the split until it is
// over; the writer and the other workers read its pieces through the page opened again. The
// writer's read of the page before it waits until a worker has opened the large one. Where the
// writer takes a piece and its open of the page is refused, that piece fails as a read does and
// the page ends there (whether the writer takes one depends on the threads: each round holds the
// outcome to what happened).
TEST_F(SplitSweepTest, APageSplitInAWorkersOwnTableIsReadAsTheOneReaderReadsIt) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "under ThreadSanitizer no worker has a descriptor table of its own";
  }
  write_file("a.htm", kSmall);
  const std::string full = kSmallOutput + output();
  const std::thread::id writer = std::this_thread::get_id();
  bool again = false;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool refuse = round % 2 == 1;
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;   // a worker has opened the large page
    bool refused = false;  // the writer's open of it again was refused
    FaultyPosixCalls calls;
    calls.after_open = [&](const std::string& file) {
      if (file != "big.htm" || std::this_thread::get_id() == writer) return;
      std::lock_guard lock(m);
      opened = true;
      cv.notify_all();
    };
    calls.before_read = [&](const std::string& file, std::uint64_t, std::size_t) {
      if (file == "a.htm" && std::this_thread::get_id() == writer) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return opened; });
      }
      return 0;
    };
    calls.refuse_open = [&](const std::string& file, const std::vector<std::string>&) {
      if (!refuse || file != "big.htm" || std::this_thread::get_id() != writer) return 0;
      refused = true;
      return EACCES;
    };
    const Outcome o = harvest(calls);
    again = again || !calls.opened_again.empty();
    const auto by_name = std::count_if(calls.opened_again.begin(), calls.opened_again.end(),
                                       [&](const auto& a) { return a.first != "big.htm"; });
    EXPECT_EQ(by_name, 0);
    if (!refused) {
      EXPECT_EQ(o.status, kExitSuccess);
      EXPECT_EQ(o.messages, std::vector<std::string>{});
      EXPECT_TRUE(o.output == full);
      continue;
    }
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.messages,
              std::vector<std::string>{std::string("linkharvest: cannot read 'big.htm': ") +
                                       std::strerror(EACCES)});
    bool at_a_piece = false;
    for (std::uint64_t k = 0; k * kPieceSize < kSplitFrom + 3 * kPieceSize; ++k) {
      at_a_piece = at_a_piece || o.output == kSmallOutput + output(k * kPieceSize);
    }
    EXPECT_TRUE(at_a_piece) << "the output should end where a piece starts";
  }
  EXPECT_TRUE(again) << "no reader ever opened the page again";
}

// The writer's side of a page split in a worker's own table, step by step: a worker with a table
// of its own opens the page and begins the split; the writer (this thread, in the process's table)
// takes every piece and reads it through the page opened again for it, which it closes itself;
// only the worker closes the page. Where the writer's open again is refused, its piece fails as a
// read does, with that reason.
TEST_F(SplitSweepTest, TheWriterReadsAPieceOfAWorkersPageThroughThePageOpenedAgain) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "under ThreadSanitizer no worker has a descriptor table of its own";
  }
  struct Collect final : LinkSink {
    std::string out;
    void take(std::string_view value) override { out.append(value).append("\r\n"); }
    bool stopped() const override { return false; }
  };
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the writer's open again refused" : "every piece read");
    FaultyPosixCalls calls;
    if (refuse) {
      calls.refuse_path = [](const std::string& path) {
        return path.rfind("/proc/self/task/", 0) == 0 ? EACCES : 0;
      };
    }
    // The output chooses how files are opened, as it does before a run's first page.
    int error = 0;
    const OsHandle out_file = os_open("vystup.txt", OpenFor::kOutput, kShareNone, &error);
    ASSERT_NE(out_file, kUnusedHandle) << error;
    Split split;
    ASSERT_TRUE(split.reserve(4));
    DescriptorBudget budget;
    const std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    int step = 0;  // 1: the worker has begun the split; 2: the writer is done with it
    bool own = false;
    bool closed = false;
    std::thread worker([&] {
      own = os_own_descriptor_table();
      OpenPage page;
      TextSettings settings;
      settings.file_mode = 0;
      const PageResult r = budget.open(ShortString("big.htm"), nullptr, settings, &page);
      const bool begun = r.end == PageEnd::kRead && split.begin(page, stop, budget);
      {
        std::lock_guard lock(m);
        step = 1;
        cv.notify_all();
      }
      if (!begun) return;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return step == 2; });
      lock.unlock();
      split.close_when_idle();
      closed = !split.is_open();
      os_drop_thread_files();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return step >= 1; });
    }
    ASSERT_TRUE(split.is_open());
    EXPECT_TRUE(own);
    PieceReader reader(true);
    std::vector<char> buffer(kReadBufferSize);
    Collect direct;
    PageResult result{PageEnd::kRead, 0};
    for (std::uint64_t k = 0;; ++k) {
      ASSERT_TRUE(split.take_exactly(k)) << "piece " << k;
      split.read_piece(k, buffer.data(), ShortString(), "\r\n", &direct, reader);
      SlotOutput out;
      ASSERT_TRUE(split.slot(k).try_take(&out));
      EXPECT_TRUE(out.done);
      split.slot(k).give_back(out);
      const bool ends = split.slot(k).ends_page();
      if (out.result.end != PageEnd::kRead) result = out.result;
      if (split.drained(k, ends)) break;
    }
    split.end();
    reader.close();
    split.close_when_idle();
    EXPECT_TRUE(split.is_open()) << "the writer closed a page of another table";
    {
      std::lock_guard lock(m);
      step = 2;
      cv.notify_all();
    }
    worker.join();
    EXPECT_TRUE(closed) << "the worker did not close its page";
    os_discard(out_file);
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    if (!refuse) {
      EXPECT_EQ(result.end, PageEnd::kRead);
      EXPECT_TRUE(direct.out == output()) << direct.out.size() << " bytes of " << output().size();
      EXPECT_FALSE(calls.opened_again.empty());
    } else {
      EXPECT_EQ(result.end, PageEnd::kNoRead);
      EXPECT_EQ(result.reason, EACCES);
      EXPECT_EQ(direct.out, "");
    }
  }
}

}  // namespace
}  // namespace linkharvest
