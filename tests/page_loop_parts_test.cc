// The page loop's mechanisms each on its own: the descriptor budget's plan, a slot's chunks passed
// between its reader and the writer, and the window of a split page's pieces. Named ParallelRun*
// so that the ThreadSanitizer stage runs them with the loop's other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "harvest/descriptor_budget.h"
#include "harvest/parallel_harvest.h"
#include "harvest/slot.h"
#include "harvest/split.h"

namespace linkharvest {
namespace {

// ---- the descriptor budget ----

// Every plan for 0 to 20 free descriptors, 1 or 2 per open and 0 to 8 workers asked.
TEST(ParallelRunBudgetTest, ThePlanStaysWithinTheFreeDescriptorsAndUsesThem) {
  for (int free = 0; free <= 20; ++free) {
    for (int per_open = 1; per_open <= 2; ++per_open) {
      for (int asked = 0; asked <= 8; ++asked) {
        SCOPED_TRACE(testing::Message() << "free " << free << ", per open " << per_open
                                        << ", workers asked " << asked);
        const DescriptorPlan plan = plan_descriptors(free, per_open, asked);
        EXPECT_GE(plan.page_workers, 0);
        EXPECT_LE(plan.page_workers, plan.workers);
        EXPECT_LE(plan.workers, asked);
        const int split = plan.may_split ? 1 : 0;
        EXPECT_EQ(plan.most_open, plan.page_workers + 1 + split);
        // With any worker beside it, the readers of pages (the writer among them) and the split
        // page take no more than is free; alone, the writer opens its page as one thread would.
        if (plan.workers > 0) {
          EXPECT_LE((plan.page_workers + 1) * per_open + split, free);
        }
        // Workers beyond the readers of pages exist only to read pieces.
        if (plan.workers > plan.page_workers) {
          EXPECT_TRUE(plan.may_split);
        }
        if (plan.may_split) {
          EXPECT_GE(plan.workers, 2);
        }
        // One reader of pages more would not fit: the plan uses what is free.
        if (plan.page_workers < asked) {
          EXPECT_GT((plan.page_workers + 2) * per_open + split, free);
        }
      }
    }
  }
}

TEST(ParallelRunBudgetTest, PlansForFewDescriptors) {
  struct Case {
    int free, per_open, asked;
    int workers, page_workers;
    bool may_split;
  };
  const Case cases[] = {
      {0, 1, 8, 0, 0, false},  // nothing free: the writer alone
      {1, 1, 8, 0, 0, false},  // one: the writer's page
      {2, 1, 1, 1, 1, false},  // one worker cannot share a page
      {3, 1, 8, 2, 2, false},  // a split would cost a reader of pages and leave two
      {4, 1, 8, 8, 2, true},   // it leaves three: the other six read pieces only
      {5, 2, 8, 8, 1, true},   // two readers of two each, and the split page
      {20, 1, 8, 8, 8, true},  // enough for all
      {20, 2, 8, 8, 8, true},  //
      {16, 2, 8, 8, 6, true},  // seven readers of two each and the split page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "free " << c.free << ", per open " << c.per_open
                                    << ", workers asked " << c.asked);
    const DescriptorPlan plan = plan_descriptors(c.free, c.per_open, c.asked);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.page_workers, c.page_workers);
    EXPECT_EQ(plan.may_split, c.may_split);
  }
}

// ---- a slot ----

// What the reader of a slot stores: bytes as they are (put) or values each with its line end.
enum class Stores { kBytes, kValues };

// The reader fills every chunk the slot may own and waits for one more; the test waits for that
// state, which the slot shows, and then either gives the chunks back as the writer does (the
// reader goes on, and every byte arrives in order) or stops the run (the reader drops the rest
// and ends).
TEST(ParallelRunSlotTest, AReaderOutOfChunksWakesOnceTheWriterGivesThemBackOrTheRunStops) {
  struct Case {
    Stores stores;
    std::size_t beyond;  // bytes past every chunk the slot may own
    bool stop;           // the run stops instead of the writer giving chunks back
  };
  const Case cases[] = {
      {Stores::kBytes, 1, false}, {Stores::kBytes, kChunkSize, false}, {Stores::kValues, 1, false},
      {Stores::kBytes, 1, true},  {Stores::kValues, kChunkSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "values " << (c.stores == Stores::kValues) << ", beyond "
                                    << c.beyond << ", stop " << c.stop);
    Slot slot;
    ASSERT_TRUE(slot.reserve());
    std::atomic<bool> stop{false};
    const std::size_t total = kChunksPerSlot * kChunkSize + c.beyond;
    // Values of seven bytes and a line end of two: lines cross the chunks' ends.
    const std::string line_end = "\r\n";
    std::string expected;
    for (std::size_t i = 0; expected.size() < total; ++i) {
      expected += 'v';
      expected += std::to_string(100000 + i % 900000);
      if (c.stores == Stores::kValues) expected += line_end;
    }
    std::thread reader([&] {
      ChunkOut out(slot, line_end, StopTest(stop));
      if (c.stores == Stores::kBytes) {
        out.put(expected);
      } else {
        for (std::size_t at = 0; at < expected.size(); at += 7 + line_end.size()) {
          out.take(std::string_view(expected).substr(at, 7));
        }
      }
      out.finish({PageEnd::kRead, 0});
    });
    while (!slot.reader_waits()) std::this_thread::yield();
    if (c.stop) {
      stop.store(true);
      slot.wake_all();
      reader.join();
      continue;
    }
    std::string written;
    for (bool done = false; !done;) {
      SlotOutput out;
      slot.wait_take(&out);
      for (int i = 0; i < out.count; ++i) written.append(out.chunks[i].bytes, out.chunks[i].size);
      slot.give_back(out);
      done = out.done;
    }
    reader.join();
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
  }
}

// ---- the pieces of a split page ----

// With the writer draining none, some or all pieces, every piece taken lies within the window
// behind the pieces drained, and every piece within it is taken.
TEST(ParallelRunSplitTest, APieceIsTakenOnlyWithinItsWindow) {
  struct Case {
    std::size_t window;
    std::uint64_t pieces;
    std::uint64_t drained;  // pieces the writer drains, one after each round of takes
  };
  const Case cases[] = {
      {2, 4, 0}, {2, 4, 4}, {4, 3, 0}, {4, 10, 5}, {4, 10, 10}, {6, 20, 20}, {18, 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "window " << c.window << ", pieces " << c.pieces << ", drained " << c.drained);
    Split split;
    ASSERT_TRUE(split.reserve(c.window));
    const std::atomic<bool> stop{false};
    OpenPage page;
    page.size = c.pieces * kPieceSize;
    DescriptorBudget budget;
    ASSERT_TRUE(split.begin(page, stop, budget));
    EXPECT_FALSE(split.begin(page, stop, budget)) << "one page is split at a time";
    PieceReader reader(true);
    std::uint64_t taken = 0;
    for (std::uint64_t drained = 0;; ++drained) {
      // The writer's take of a piece past the next is refused, whatever the window.
      EXPECT_FALSE(split.take_exactly(taken + 1));
      std::uint64_t k;
      while (split.take(&k, reader)) {
        EXPECT_EQ(k, taken);
        EXPECT_LT(k + 1, drained + c.window) << "piece " << k << " outside its window";
        ++taken;
      }
      EXPECT_EQ(taken, std::min<std::uint64_t>(c.pieces, drained + c.window - 1));
      EXPECT_EQ(split.piece_ready(reader), false);
      if (drained == c.drained || drained == taken) break;
      split.drained(drained, false);
    }
    split.end();
    std::uint64_t k;
    EXPECT_FALSE(split.take(&k, reader)) << "no piece is taken once the split is over";
  }
}

}  // namespace
}  // namespace linkharvest
