#include "harvest/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fake_os.h"
#include "harvest/exit_status.h"
#include "harvest/page_harvest.h"
#include "harvest/parallel_harvest.h"
#include "runtime/text.h"

namespace linkharvest {
namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_os();
    take_inoutres();
  }

  void page(const std::string& name, const std::string& data) { fake_os().files[name].data = data; }
  std::string output() { return fake_os().files["vystup.txt"].data; }

  int harvest(const std::string& mask = "", int threads = 1) {
    messages.clear();
    const int status = run(
        ShortString(mask), [&](std::string_view m) { messages.emplace_back(m); }, threads);
    // Readers the run left inside reads it no longer needed close what they hold as they end.
    wait_for_page_readers();
    EXPECT_TRUE(fake_os().open_files.empty()) << "a file was left open";
    return status;
  }

  bool was_read(const std::string& name) const {
    for (const std::string& e : fake_os().log) {
      if (e.rfind("read " + name + " ", 0) == 0) return true;
    }
    return false;
  }

  std::vector<std::string> messages;
};

TEST_F(DriverTest, PagesInListingOrderWithTheDefaultMask) {
  page("b.htm", "<a href=\"b1.html\"><a href=\"#frag\">");
  page("a.HTML", "<a HREF=\"A.html\">");
  page("c.txt", "<a href=\"no.html\">");
  page("vystup.txt", "<a href=\"old.html\">");
  EXPECT_EQ(harvest(), kExitSuccess);
  EXPECT_EQ(output(), "A.html\r\nb1.html\r\n");
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(was_read("vystup.txt"));
}

TEST_F(DriverTest, TheMaskIsUpperCased) {
  page("p.htm", "<a href=\"HTTP://x\"><a href=\"ftp://y\"><a href=\"http.x\">");
  EXPECT_EQ(harvest("http"), kExitSuccess);
  EXPECT_EQ(output(), "HTTP://x\r\nhttp.x\r\n");
}

TEST_F(DriverTest, NoPageGivesAnEmptyOutput) {
  EXPECT_EQ(harvest(), kExitSuccess);
  EXPECT_EQ(output(), "");
  EXPECT_TRUE(messages.empty());
}

TEST_F(DriverTest, ATagOpenAtThePageEndDoesNotCarryOver) {
  page("a.htm", "<a href=\"x.html\"");
  page("b.htm", "x.html\">");
  EXPECT_EQ(harvest(), kExitSuccess);
  EXPECT_EQ(output(), "");
}

TEST_F(DriverTest, ADirectoryNamedLikeAPageIsSkippedSilently) {
  fake_os().files["d.htm"].directory = true;
  page("e.htm", "<a href=\"e.html\">");
  EXPECT_EQ(harvest(), kExitSuccess);
  EXPECT_EQ(output(), "e.html\r\n");
  EXPECT_TRUE(messages.empty());
  // The listing tells a directory: it is passed over without being opened.
  for (const std::string& e : fake_os().log) EXPECT_NE(e, "open d.htm");
}

TEST_F(DriverTest, APageThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  page("c.htm", "<a href=\"c.html\">");
  fake_os().held_elsewhere["b.htm"] = kShareNone;
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), "a.html\r\nc.html\r\n");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "linkharvest: cannot open 'b.htm': In use by another process (locked)");
}

TEST_F(DriverTest, AReadFailureEndsThatPageOnly) {
  // The second block of a.htm cannot be read.
  page("a.htm", "<a href=\"a.html\">" + std::string(kReadBlock, ' ') + "<a href=\"lost.html\">");
  page("b.htm", "<a href=\"b.html\">");
  fake_os().fault = fail_nth(Call::kRead, 2, EIO);
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), "a.html\r\nb.html\r\n");
  EXPECT_EQ(messages,
            std::vector<std::string>{"linkharvest: cannot read 'a.htm': " + os_error_text(EIO)});
}

TEST_F(DriverTest, TheOutputCannotBeCreated) {
  fake_os().files["vystup.txt"].directory = true;
  page("a.htm", "<a href=\"a.html\">");
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot create 'vystup.txt': " +
                                               os_error_text(EISDIR)});
  EXPECT_FALSE(was_read("a.htm"));
}

TEST_F(DriverTest, TheFirstFailedWriteEndsTheRun) {
  // Enough links for several blocks: the second block fails to go out.
  std::string links, expected;
  for (int i = 0; expected.size() < 2 * static_cast<std::size_t>(kRunBlockSize); ++i) {
    links += "<a href=\"link" + std::to_string(i) + ".html\">";
    expected += "link" + std::to_string(i) + ".html\r\n";
  }
  page("a.htm", links);
  page("b.htm", "<a href=\"b.html\">");
  fake_os().fault = fail_nth(Call::kWrite, 2, ENOSPC);
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), expected.substr(0, kRunBlockSize));
  EXPECT_FALSE(was_read("b.htm"));
  // The failed output is dropped, not closed into place.
  const std::vector<std::string>& log = fake_os().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "discard vystup.txt"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "install vystup.txt"), log.end());
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot write 'vystup.txt': " +
                                               os_error_text(ENOSPC)});
}

TEST_F(DriverTest, AFailedFinalWriteOrInstallIsReported) {
  for (const Call call : {Call::kWrite, Call::kInstall}) {
    SetUp();
    page("a.htm", "<a href=\"a.html\">");
    fake_os().fault = fail_nth(call, 1, EIO);
    EXPECT_EQ(harvest(), kExitFailure) << call_name(call);
    EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot write 'vystup.txt': " +
                                                 os_error_text(EIO)});
  }
}

TEST_F(DriverTest, AListingFailureIsReportedAfterThePagesListedSoFar) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  fake_os().fault = fail_nth(Call::kFind, 2, EIO);
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), "a.html\r\n");
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot read directory '.': " +
                                               os_error_text(EIO)});
}

// A folder that cannot be listed at all, or whose listing runs out of memory, gives no output to
// put in place of the previous one: the new output is dropped.
TEST_F(DriverTest, AListingLostKeepsThePreviousOutput) {
  const struct {
    int nth;    // the failing call of the listing
    int error;  // and its reason
  } cases[] = {{1, EIO}, {1, kErrorNoMemory}, {2, kErrorNoMemory}};
  for (const auto& c : cases) {
    SetUp();
    page("a.htm", "<a href=\"a.html\">");
    page("b.htm", "<a href=\"b.html\">");
    fake_os().fault = fail_nth(Call::kFind, c.nth, c.error);
    EXPECT_EQ(harvest(), kExitFailure) << c.nth << " " << c.error;
    const std::vector<std::string>& log = fake_os().log;
    EXPECT_NE(std::find(log.begin(), log.end(), "discard vystup.txt"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "install vystup.txt"), log.end());
    // Memory refused to the listing is said as memory refused to the run.
    const std::string said =
        c.error == kErrorNoMemory
            ? "linkharvest: cannot run: Cannot allocate memory"
            : "linkharvest: cannot read directory '.': " + os_error_text(c.error);
    EXPECT_EQ(messages, std::vector<std::string>{said});
  }
}

// The caller learns whether the run put in place an output without a value, and only then: a run
// that put nothing in place has no output to speak of.
TEST_F(DriverTest, TellsWhetherItPutInPlaceAnOutputWithoutAValue) {
  const struct {
    const char* name;
    std::string mask;
    std::function<void()> set_up;
    bool empty_output;
  } cases[] = {
      {"NoValueHoldsTheMask", "-zz", [] {}, true},
      {"AValueHoldsIt", "a.h", [] {}, false},
      {"APageFailsAndNoValueHoldsIt", "-zz",
       [] { fake_os().fault = fail_nth(Call::kOpen, 2, EACCES); }, true},
      {"TheOutputCannotBeCreated", "-zz", [] { fake_os().files["vystup.txt"].directory = true; },
       false},
      {"TheListingIsLost", "-zz", [] { fake_os().fault = fail_nth(Call::kFind, 1, EIO); }, false},
      {"TheOutputCannotBePutInPlace", "-zz",
       [] { fake_os().fault = fail_nth(Call::kInstall, 1, EIO); }, false},
  };
  for (const int threads : {1, 4}) {
    for (const auto& c : cases) {
      SetUp();
      page("a.htm", "<a href=\"a.html\">");
      page("b.htm", "<a href=\"b.html\">");
      c.set_up();
      bool empty_output = !c.empty_output;
      run(
          ShortString(c.mask), [](std::string_view) {}, threads, &empty_output);
      EXPECT_EQ(empty_output, c.empty_output) << c.name << " on " << threads;
    }
  }
}

// Memory refused in the middle of a run ends it with one message; what was written is dropped.
TEST_F(DriverTest, MemoryRefusedMidRunDropsTheOutput) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  fake_os().fault = fail_nth(Call::kOpen, 2, ENOENT);  // a.htm: reported, which takes memory
  bool refused = false;
  const int status = run(ShortString(), [&](std::string_view m) {
    if (!refused) {
      refused = true;
      throw std::bad_alloc();
    }
    messages.emplace_back(m);
  });
  EXPECT_EQ(status, kExitFailure);
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot run: Cannot allocate memory"});
  EXPECT_TRUE(fake_os().open_files.empty()) << "a file was left open";
  EXPECT_EQ(inoutres, 0);
  const std::vector<std::string>& log = fake_os().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "discard vystup.txt"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "install vystup.txt"), log.end());
}

// A run on several threads gives exactly what a run on one gives: the output, the messages and
// their order, the exit status, and the writes the output took.
class ParallelRunTest : public DriverTest {
 protected:
  struct Outcome {
    int status;
    std::string output;
    std::vector<std::string> messages;
    std::vector<std::string> writes;
  };

  Outcome outcome_of(const std::function<void()>& set_up, int threads) {
    SetUp();
    set_up();
    Outcome o;
    o.status = harvest("", threads);
    o.output = output();
    o.messages = messages;
    for (const std::string& e : fake_os().log) {
      if (e.rfind("write", 0) == 0) o.writes.push_back(e);
    }
    return o;
  }

  // Returns the one-thread outcome.
  Outcome expect_same_on_any_threads(const std::function<void()>& set_up, const std::string& what) {
    Outcome one = outcome_of(set_up, 1);
    for (const int threads : {2, 3, 8}) {
      const Outcome many = outcome_of(set_up, threads);
      EXPECT_EQ(many.status, one.status) << what << ", " << threads << " threads";
      // Outputs of a large page are too long to print.
      EXPECT_TRUE(many.output == one.output)
          << what << ", " << threads << " threads: " << many.output.size() << " bytes where "
          << one.output.size() << " were expected";
      EXPECT_EQ(many.messages, one.messages) << what << ", " << threads << " threads";
      EXPECT_EQ(many.writes, one.writes) << what << ", " << threads << " threads";
    }
    return one;
  }

  // Pages enough to fill the window of pages in flight several times, with what a run meets:
  // pages that cannot be opened or read, directories, other files, and a few pages whose output
  // takes many chunks, one of them first so that the others run ahead of it.
  void many_pages() {
    std::mt19937 rng(42);
    for (int i = 0; i < 120; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.htm", i);
      std::string data;
      const int links = (i % 40 == 0) ? 30000 : static_cast<int>(rng() % 30);
      for (int j = 0; j < links; ++j) {
        data += "<a href=\"" + std::string(name) + "/" + std::to_string(j) + ".x\"> text ";
        if (rng() % 5 == 0) data += "<a href=\"#frag\">";
      }
      page(name, data);
      switch (i % 17) {
        case 3:
          fake_os().held_elsewhere[name] = kShareNone;
          break;
        case 5:
          fake_os().files[name].read_error = EIO;
          fake_os().files[name].read_error_at = data.size() / 2;
          break;
        case 7:
          fake_os().files[name].directory = true;
          break;
        default:
          break;
      }
    }
    page("other.txt", "<a href=\"no.html\">");
  }

  // One page, whose output takes several blocks, among files that are no pages.
  void one_page() {
    std::string data;
    for (int j = 0; j < 40000; ++j) data += "<a href=\"only/" + std::to_string(j) + ".x\">";
    page("only.htm", data);
    fake_os().files["dir.htm"].directory = true;
    page("other.txt", "<a href=\"no.html\">");
  }
};

// A page large enough to be read in pieces by several workers, with what a piece's start can cut:
// a tag, a value, a marker, a tag longer than 255 bytes, a tag longer than the bytes a piece looks
// back at, runs of "<" and ">" outside tags; and a 0x1A or a failed read part way when asked.
void big_page(std::string* data, std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  while (data->size() < size) {
    switch (rng() % 9) {
      case 0:
        *data += "<a href=\"v" + std::to_string(data->size()) + ".html\" class=x>";
        break;
      case 1:
        *data += "text >> more > ";
        break;
      case 2:
        // A tag of 300 bytes whose marker lies past its first 255.
        *data += "<p " + std::string(260, 'x') + " href=\"late.html\">";
        break;
      case 3:
        // A tag longer than a piece's look back, a marker at its start.
        *data +=
            "<a href=\"long-tag.html\" " + std::string(kLookBack + 2000 + rng() % 3000, 'y') + ">";
        break;
      case 4:
        *data += "<<a href=\"double.html\"><<>>";
        break;
      case 5:
        *data += "<A HREF=\"UPPER.HTML\"><a href=\"#frag\">";
        break;
      default:
        *data += std::string(rng() % 200, ' ') + "<b>word</b>";
        break;
    }
  }
}

// Several large pages in one run, each split in its turn, some of them next to each other, so that
// workers hold large pages while another is split: the pieces of one are never taken for another's.
TEST_F(ParallelRunTest, LargePagesOneAfterAnotherGiveTheOneThreadRun) {
  const Outcome o = expect_same_on_any_threads(
      [&] {
        page("a.htm", "<a href=\"a.html\">");
        for (std::uint32_t i = 0; i < 6; ++i) {
          std::string data;
          big_page(&data, kSplitFrom + kPieceSize + std::uint64_t{i} * 1000, 10 + i);
          page("big" + std::to_string(i) + ".htm", data);
        }
        page("c.htm", "<a href=\"c.html\">");
      },
      "six large pages");
  // More values than pieces: the pages were not lost.
  EXPECT_GT(std::count(o.output.begin(), o.output.end(), '\n'),
            static_cast<long>(6 * (kSplitFrom + kPieceSize) / kPieceSize));
}

TEST_F(ParallelRunTest, ALargePageReadInPiecesGivesTheOneThreadRun) {
  // Nine pieces where a split starts at four.
  constexpr std::size_t kBig = kSplitFrom + 5 * kPieceSize;
  const auto with_big = [&](std::uint32_t seed, const std::function<void(FakeFile&)>& change) {
    return [=, this] {
      page("a.htm", "<a href=\"a.html\">");
      std::string data;
      big_page(&data, kBig, seed);
      page("big.htm", data);
      page("c.htm", "<a href=\"c.html\">");
      if (change) change(fake_os().files["big.htm"]);
    };
  };
  const Outcome whole = expect_same_on_any_threads(with_big(1, {}), "a large page");
  EXPECT_GT(std::count(whole.output.begin(), whole.output.end(), '\n'),
            static_cast<long>(kBig / kPieceSize));
  // The workers shared it: its pieces were read at their offsets.
  outcome_of(with_big(1, {}), 8);
  int reads_at = 0;
  for (const std::string& e : fake_os().log) {
    if (e.rfind("read big.htm ", 0) == 0 && e.find(" at ") != std::string::npos) ++reads_at;
  }
  EXPECT_GE(reads_at, static_cast<int>(kBig / kPieceSize));
  for (std::uint32_t seed = 2; seed < 5; ++seed) {
    expect_same_on_any_threads(with_big(seed, {}), "a large page, seed " + std::to_string(seed));
  }
  // Cut at a piece's start, inside one, and just after one.
  for (const std::size_t at :
       {3 * kPieceSize, 5 * kPieceSize + kPieceSize / 3 + 5, 6 * kPieceSize + 1}) {
    expect_same_on_any_threads(with_big(1, [at](FakeFile& f) { f.data[at] = '\x1a'; }),
                               "a 0x1A at " + std::to_string(at));
    const Outcome failed = expect_same_on_any_threads(with_big(1,
                                                               [at](FakeFile& f) {
                                                                 f.read_error = EIO;
                                                                 f.read_error_at = at;
                                                               }),
                                                      "a read failing at " + std::to_string(at));
    EXPECT_EQ(failed.messages.size(), 1u);
  }
  // Each piece's start placed in what it can cut: a tag just opened, a marker, a value, the 255
  // bytes of a tag text, its ">" and just after it, two "<" in a row.
  expect_same_on_any_threads(
      [&] {
        const std::string pad(246, 'p');
        const struct {
          std::string bytes;
          std::size_t cut;  // the piece starts this many bytes into it
        } kCuts[] = {
            {"<href=\"x1.html\">", 1},
            {"<a href=\"x2.html\">", 5},
            {"<a href=\"x3.html\">", 12},
            {"<" + pad + "href=\"y.html\">", 100},   // marker at 247: its value fits
            {"<" + pad + "xxxhref=\"z.html\">", 3},  // marker at 250: its quote is the 256th
            {"<a href=\"x6.html\">", 17},
            {"<a href=\"x7.html\">", 18},
            {"<<a href=\"x8.html\">", 1},
            // The value's quote is the 255th byte of a longer tag text, the piece starts past it.
            {"<" + std::string(240, 'p') + "href=\"xyz.html\"" + std::string(300, 'q') + ">", 400},
        };
        // Text with a ">" now and then, so that each piece settles its start from the bytes
        // before it.
        std::string data;
        const auto fill = [&](std::size_t to) {
          while (data.size() < to) data += data.size() % 64 == 0 ? '>' : ' ';
        };
        std::size_t piece = 1;
        for (const auto& c : kCuts) {
          fill(piece++ * kPieceSize - c.cut);
          data += c.bytes;
        }
        fill(std::max<std::size_t>(10 * kPieceSize, kSplitFrom));
        page("cuts.htm", data);
      },
      "pieces that start inside tags");
  // A page of tags that never close: every piece waits for the state the one before it ends in.
  expect_same_on_any_threads(
      [&] {
        std::string data;
        while (data.size() < kBig) data += "<a href=\"never-closed.html\" ";
        page("open.htm", data + "><a href=\"after.html\">");
      },
      "a page that is one tag");
  // A write fails while a piece is written.
  expect_same_on_any_threads(
      [&] {
        with_big(1, {})();
        fake_os().fault = fail_nth(Call::kWrite, 20, ENOSPC);
      },
      "a write failing in a large page");
}

TEST_F(ParallelRunTest, GivesTheOneThreadRun) {
  const Outcome one = expect_same_on_any_threads([&] { many_pages(); }, "many pages");
  EXPECT_EQ(one.messages.size(), 14u);  // the pages that fail show in the run
  EXPECT_GT(one.writes.size(), 10u);    // the output takes many blocks
  expect_same_on_any_threads([&] {}, "no page");
  expect_same_on_any_threads([&] { one_page(); }, "one page");
  expect_same_on_any_threads(
      [&] {
        one_page();
        fake_os().files["only.htm"].read_error = EIO;
        fake_os().files["only.htm"].read_error_at = 300000;
      },
      "one page that cannot be read to its end");
  expect_same_on_any_threads(
      [&] {
        many_pages();
        fake_os().max_write = 1000;
      },
      "short writes");
}

// However few files the process may still open, the readers beside the writer never make a page
// fail that the loop on one thread reads: with room for one open of a page, one reader; with none,
// every page fails as it fails on one thread. Where an open takes two descriptors, an odd count
// left over gives a split page workers that read its pieces only.
TEST_F(ParallelRunTest, FewDescriptorsGiveTheOneThreadRun) {
  for (const int per_open : {1, 2}) {
    for (const std::size_t limit : {1, 2, 3, 4, 5, 6, 8}) {
      const Outcome one = expect_same_on_any_threads(
          [&] {
            many_pages();
            std::string data;
            big_page(&data, kSplitFrom + kPieceSize, 7);
            page("p050-big.htm", data);
            page("p051-big.htm", data);
            // The output holds one of them.
            fake_os().descriptor_limit = limit;
            fake_os().descriptors_per_open = per_open;
          },
          std::to_string(limit) + " descriptors, " + std::to_string(per_open) + " per open");
      // Below one open the output fails; below two no page opens beside it.
      const auto opens = limit / static_cast<std::size_t>(per_open);
      EXPECT_EQ(one.messages.size(), opens == 0 ? 1u : limit < 1u + per_open ? 115u : 14u);
    }
  }
}

TEST_F(ParallelRunTest, AFailedWriteStopsItWhereItStopsOneThread) {
  for (const int failing : {1, 3}) {
    expect_same_on_any_threads(
        [&] {
          one_page();
          fake_os().fault = fail_nth(Call::kWrite, failing, ENOSPC);
        },
        "one page, write " + std::to_string(failing) + " fails");
  }
  const int writes = static_cast<int>(outcome_of([&] { many_pages(); }, 1).writes.size());
  for (const int failing : {1, 2, writes / 3, writes / 2, writes - 1, writes}) {
    expect_same_on_any_threads(
        [&] {
          many_pages();
          fake_os().fault = fail_nth(Call::kWrite, failing, ENOSPC);
        },
        "write " + std::to_string(failing) + " fails");
  }
}

TEST_F(ParallelRunTest, AListingFailureComesAfterThePagesListedBeforeIt) {
  for (int failing : {2, 50, 117}) {
    expect_same_on_any_threads(
        [&] {
          many_pages();
          fake_os().fault = fail_nth(Call::kFind, failing, EIO);
        },
        "find " + std::to_string(failing) + " fails");
  }
}

}  // namespace
}  // namespace linkharvest
