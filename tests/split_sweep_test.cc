// A large page read in pieces by several threads, in this process over a real directory, with
// each of its positional reads failed in turn, interrupted in turn, and made short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "faulty_posix_calls.h"
#include "files.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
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

}  // namespace
}  // namespace linkharvest
