/*
 * Runs the Text routines against a fake system that holds files in memory, logs calls as strings
 * and can be told to fail or shorten them. The tests compare the bytes that end up in a file, the
 * log, which shows where a buffer was written out or refilled, and the status in inoutres. A
 * pending status turns later operations into no-ops, so a test calls take_inoutres(), which
 * returns and clears it, before a step that is meant to run. Later tests hold the block routines
 * to the results of the simpler ones.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_os.h"

namespace linkharvest {
namespace {

class TextTest : public ::testing::Test {
 protected:
  // The fake system and inoutres both outlive a test, so a status left by one would silence the
  // first operations of the next.
  void SetUp() override {
    reset_fake_os();
    take_inoutres();
  }
  void TearDown() override { take_inoutres(); }

  // The write calls of the log, as "write NAME COUNT".
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const std::string& e : fake_os().log) {
      if (e.rfind("write", 0) == 0) w.push_back(e);
    }
    return w;
  }

  void open_output(Text& t, const TextSettings& settings = TextSettings{}) {
    assign(t, ShortString("out"), settings);
    rewrite(t);
    ASSERT_EQ(take_inoutres(), 0);
  }

  void write_line(Text& t, const std::string& s) {
    write_short_str(0, t, ShortString(s));
    write_line_end(t);
  }

  // Reads `t` as the run does: bytes until eof().
  std::string read_all(Text& t) {
    std::string got;
    // eof() is also true while a status is pending, so a failed read ends the loop instead of
    // being repeated.
    while (!eof(t)) {
      got += read_char(t);
      read_end(t);
    }
    return got;
  }
};

TEST_F(TextTest, RewriteEmptiesTheFileAndNoLinkWritesNothing) {
  fake_os().files["out"].data = "old";
  Text t;
  open_output(t);
  flush(t);
  close(t);
  EXPECT_EQ(take_inoutres(), 0);
  EXPECT_EQ(fake_os().files["out"].data, "");
  EXPECT_TRUE(writes().empty());
}

TEST_F(TextTest, OneLinkIsOneWriteAtFlush) {
  Text t;
  open_output(t);
  write_line(t, "0123456789");
  // The 12 bytes (10 and CR LF) fit the 256-byte buffer, so nothing is written until flush().
  EXPECT_TRUE(writes().empty());
  flush(t);
  close(t);
  EXPECT_EQ(writes(), std::vector<std::string>{"write out 12"});
  EXPECT_EQ(fake_os().files["out"].data, "0123456789\r\n");
}

TEST_F(TextTest, FullBlocksAreWrittenWhenMoreComes) {
  struct Case {
    int total;  // bytes written through the variable
    std::vector<std::string> expected;
  };
  // A full buffer is kept until another byte comes: 256 bytes go out as one write at flush(),
  // while byte 257 pushes the full block out and leaves 1 byte for flush().
  const Case cases[] = {
      {256, {"write out 256"}},
      {257, {"write out 256", "write out 1"}},
      {600, {"write out 256", "write out 256", "write out 88"}},
  };
  for (const Case& c : cases) {
    reset_fake_os();
    Text t;
    open_output(t);
    // Lines of 10 bytes plus CR LF, so blocks end in the middle of lines.
    std::string expected;
    // For 256, 21 lines make 252 bytes and `rest` adds 4; for 600, 50 lines fill it and `rest` is
    // empty.
    while (static_cast<int>(expected.size()) + 12 <= c.total) {
      write_line(t, "abcdefghij");
      expected += "abcdefghij\r\n";
    }
    const std::string rest(static_cast<std::size_t>(c.total) - expected.size(), 'r');
    write_short_str(0, t, ShortString(rest));
    expected += rest;
    flush(t);
    close(t);
    EXPECT_EQ(writes(), c.expected) << c.total;
    EXPECT_EQ(fake_os().files["out"].data, expected) << c.total;
  }
}

TEST_F(TextTest, FieldWidthPadsOnTheLeft) {
  Text t;
  open_output(t);
  // A width above the length pads (5 - 2 = 3 spaces); a smaller one does not cut the value.
  write_short_str(5, t, ShortString("ab"));
  write_short_str(1, t, ShortString("cd"));
  close(t);
  EXPECT_EQ(fake_os().files["out"].data, "   abcd");
}

TEST_F(TextTest, LineEndFollowsTheSetting) {
  const std::pair<TextLineBreakStyle, std::string> cases[] = {{TextLineBreakStyle::kLf, "\n"},
                                                              {TextLineBreakStyle::kCrLf, "\r\n"},
                                                              {TextLineBreakStyle::kCr, "\r"}};
  for (const auto& [style, end] : cases) {
    TextSettings settings;
    settings.default_text_line_break_style = style;
    Text t;
    open_output(t, settings);
    write_line_end(t);
    close(t);
    EXPECT_EQ(fake_os().files["out"].data, end);
  }
}

TEST_F(TextTest, InputIsReadInBlocksAndEndsAtCtrlZ) {
  struct Case {
    std::string data;
    std::string expected;
  };
  // The split literal keeps the hex escape from taking in the c and d that follow; the explicit
  // length keeps the NUL from ending the string.
  const Case cases[] = {
      {"", ""},
      {"a\r\nb", "a\r\nb"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {"ab\x1a"
       "cd",
       "ab"},
      {"\x1a", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    fake_os().files["in"].data = c.data;
    Text t;
    assign(t, ShortString("in"));
    reset(t);
    ASSERT_EQ(take_inoutres(), 0);
    EXPECT_EQ(read_all(t), c.expected);
    EXPECT_TRUE(eof(t));  // the 0x1A is not consumed
    close(t);
    EXPECT_EQ(take_inoutres(), 0);
  }
  // Every refill asks for the whole buffer.
  for (const std::string& e : fake_os().log) {
    if (e.rfind("read", 0) == 0) {
      EXPECT_EQ(e, "read in 256");
    }
  }
}

TEST_F(TextTest, ReadCharDeliversCtrlZAndReportsTheEnd) {
  fake_os().files["in"].data = "\x1a";
  Text t;
  assign(t, ShortString("in"));
  reset(t);
  EXPECT_EQ(read_char(t), '\x1a');  // read_char itself gives every byte
  EXPECT_EQ(read_char(t), '\x1a');  // and 0x1A at the end, without a status
  EXPECT_EQ(take_inoutres(), 0);
}

TEST_F(TextTest, OpeningFailures) {
  fake_os().files["dir"].directory = true;
  struct Case {
    const char* name;
    bool output;
    int reason;
  };
  const Case cases[] = {
      {"missing", false, ENOENT},
      {"dir", false, kErrorNotAFile},
      {"dir", true, EISDIR},
  };
  for (const Case& c : cases) {
    Text t;
    assign(t, ShortString(c.name));
    c.output ? rewrite(t) : reset(t);
    EXPECT_NE(take_inoutres(), 0) << c.name;
    // A failed open must leave the variable closed and without a handle, with the detailed reason
    // in os_error; inoutres is only checked for not being 0.
    EXPECT_EQ(t.state, FileState::kClosed);
    EXPECT_EQ(t.handle, kUnusedHandle);
    EXPECT_EQ(t.os_error, c.reason) << c.name;
  }
}

TEST_F(TextTest, ShareModes) {
  fake_os().files["page"].data = "x";
  Text out, page;
  open_output(out);
  // The output is held without sharing: not even this process can read it.
  TextSettings shares_reading;
  shares_reading.file_mode = 0;
  assign(page, ShortString("out"), shares_reading);
  reset(page);
  EXPECT_NE(take_inoutres(), 0);
  EXPECT_EQ(page.os_error, kErrorLocked);

  // A page held by a process that shares reading can be read; one that shares nothing cannot.
  fake_os().held_elsewhere["page"] = kShareRead;
  assign(page, ShortString("page"), shares_reading);
  reset(page);
  EXPECT_EQ(take_inoutres(), 0);
  close(page);
  fake_os().held_elsewhere["page"] = kShareNone;
  reset(page);
  EXPECT_NE(take_inoutres(), 0);

  // The output cannot be created while another process has it open.
  close(out);
  fake_os().held_elsewhere["out"] = kShareRead;
  assign(out, ShortString("out"));
  rewrite(out);
  EXPECT_NE(take_inoutres(), 0);
}

TEST_F(TextTest, APendingStatusStopsEveryOperationButAssign) {
  fake_os().files["in"].data = "abc";
  Text out, in;
  open_output(out);
  write_short_str(0, out, ShortString("kept"));
  assign(in, ShortString("in"));
  reset(in);
  // Set by hand to stand for an earlier failure; the size of the log then shows whether a call
  // below reached the system.
  inoutres = 7;
  const std::size_t calls = fake_os().log.size();

  EXPECT_TRUE(eof(in));  // not even opened
  EXPECT_EQ(read_char(in), '\0');
  write_short_str(0, out, ShortString("x"));
  write_line_end(out);
  flush(out);
  close(out);
  reset(in);
  rewrite(out);
  EXPECT_EQ(fake_os().log.size(), calls);
  EXPECT_EQ(out.state, FileState::kOutput);  // close did nothing
  // Still the 4 bytes of "kept": neither the "x" nor the line end got into the buffer.
  EXPECT_EQ(out.buf_pos, 4);

  EXPECT_EQ(take_inoutres(), 7);
  EXPECT_EQ(take_inoutres(), 0);
  close(out);
  EXPECT_EQ(fake_os().files["out"].data, "kept");
}

TEST_F(TextTest, AFailedReadEndsTheInput) {
  fake_os().files["in"].data = std::string(300, 'x');
  // The first read fills the buffer with 256 of the 300 bytes; the second, for the other 44,
  // fails. What was read before is still delivered.
  fake_os().fault = fail_nth(Call::kRead, 2, EIO);
  Text t;
  assign(t, ShortString("in"));
  reset(t);
  EXPECT_EQ(read_all(t), std::string(256, 'x'));
  EXPECT_EQ(t.os_error, EIO);
  EXPECT_NE(take_inoutres(), 0);
  close(t);
  EXPECT_EQ(take_inoutres(), 0);
  EXPECT_TRUE(fake_os().open_files.empty());
}

TEST_F(TextTest, ShortWritesAreContinued) {
  fake_os().max_write = 100;
  Text t;
  open_output(t);
  // 254 bytes and CR LF make exactly one 256-byte block, which at 100 bytes a call takes at least
  // three writes.
  const std::string line(254, 'a');
  write_line(t, line);
  write_line(t, line);
  close(t);
  EXPECT_EQ(take_inoutres(), 0);
  EXPECT_EQ(fake_os().files["out"].data, line + "\r\n" + line + "\r\n");
}

TEST_F(TextTest, AFailedWriteLeavesAnExactPrefixForGood) {
  // The first block goes out in two short writes of which the second fails.
  fake_os().max_write = 100;
  fake_os().fault = fail_nth(Call::kWrite, 2, ENOSPC);
  Text t;
  open_output(t);
  // 30 lines of 12 bytes are 360, so the first block goes out inside the loop. Its first 100 bytes
  // are stored, the next write fails, and the lines after that meet a pending status.
  for (int i = 0; i < 30; ++i) write_line(t, "0123456789");
  EXPECT_EQ(take_inoutres(), kWriteFailed);
  EXPECT_EQ(t.os_error, ENOSPC);
  // Nothing more reaches the file, even once the status is cleared.
  write_line(t, "later");
  flush(t);
  close(t);
  // The failure was reported once, above; close() does not raise it again, but still releases the
  // file.
  EXPECT_EQ(take_inoutres(), 0);
  std::string all;
  for (int i = 0; i < 30; ++i) all += "0123456789\r\n";
  EXPECT_EQ(fake_os().files["out"].data, all.substr(0, 100));
  EXPECT_TRUE(fake_os().open_files.empty());
}

TEST_F(TextTest, AFailedInstallOfTheOutputIsAWriteFailure) {
  // Only Call::kInstall fails: opening succeeds, as open_output() checks, so the failure first
  // shows in close(), which must still end with the variable closed.
  fake_os().fault = [](Call call) { return call == Call::kInstall ? EIO : 0; };
  Text t;
  open_output(t);
  close(t);
  EXPECT_EQ(take_inoutres(), kWriteFailed);
  EXPECT_EQ(t.os_error, EIO);
  EXPECT_EQ(t.state, FileState::kClosed);
}

TEST_F(TextTest, MisuseChangesNoFileAndSetsAStatus) {
  fake_os().files["in"].data = "abc";
  Text t;
  assign(t, ShortString("in"));
  // Each status is taken before the next misuse, since a pending one would skip that step and hide
  // whether it sets a status itself.
  EXPECT_TRUE(eof(t));
  EXPECT_NE(take_inoutres(), 0);
  close(t);
  EXPECT_NE(take_inoutres(), 0);
  reset(t);
  write_short_str(0, t, ShortString("x"));
  EXPECT_NE(take_inoutres(), 0);
  flush(t);
  EXPECT_NE(take_inoutres(), 0);
  close(t);
  EXPECT_EQ(fake_os().files["in"].data, "abc");
}

}  // namespace
}  // namespace linkharvest

namespace linkharvest {
namespace {

// What reading a file gives, and the reads it takes, whether by bytes or by blocks.
struct Reading {
  std::string bytes;
  std::vector<std::string> log;
  std::uint16_t status;
  int os_error;
  bool eof_after;
};

Reading read_in(const std::string& data, int buffer_size, bool by_blocks,
                const FaultRule& fault = {}, bool ctrl_z_marks_eof = true) {
  reset_fake_os();
  fake_os().files["in"].data = data;
  fake_os().fault = fault;
  Text t;
  TextSettings settings;
  settings.ctrl_z_marks_eof = ctrl_z_marks_eof;
  assign(t, ShortString("in"), settings, buffer_size);
  reset(t);
  Reading r;
  if (by_blocks) {
    // An empty block ends the loop both at the end of the data and on a failure; the status tells
    // which.
    for (std::string_view b = read_block(t); !b.empty(); b = read_block(t)) r.bytes += b;
  } else {
    while (!eof(t)) {
      r.bytes += read_char(t);
      read_end(t);
    }
  }
  // The order matters: eof() is true under a pending status whatever was read, so the status is
  // taken first. Anything eof() itself sets is cleared again, or close() would do nothing.
  r.status = take_inoutres();
  r.os_error = t.os_error;
  r.eof_after = eof(t);
  take_inoutres();
  close(t);
  take_inoutres();
  r.log = fake_os().log;
  return r;
}

TEST_F(TextTest, ReadBlockReadsWhatTheByteLoopReads) {
  // With a 256-byte buffer, the 0x1A after 255 x's is the last byte of the first block, and after
  // 256 x's the first byte of the second. Buffers of 1 and 7 bytes move these borders.
  const std::string cases[] = {
      "",
      "a\r\nb",
      std::string(300, 'x'),
      std::string(255, 'x') + "\x1a" + "after",
      std::string(256, 'x') + "\x1a" + "after",
      std::string("\x1a") + "after",
      std::string("a\0b\x1a", 4),
      std::string(1000, 'y') + "\x1a",
  };
  for (const bool ctrl_z : {true, false}) {
    for (const std::string& data : cases) {
      for (const int size : {1, 7, 256}) {
        const Reading bytes = read_in(data, size, false, {}, ctrl_z);
        const Reading blocks = read_in(data, size, true, {}, ctrl_z);
        EXPECT_EQ(blocks.bytes, bytes.bytes) << size << " " << data.size();
        EXPECT_EQ(blocks.log, bytes.log) << size << " " << data.size();
        // Without this check, both ways could fail alike and still compare equal.
        EXPECT_EQ(blocks.status, 0);
        EXPECT_TRUE(blocks.eof_after);
      }
    }
  }
}

TEST_F(TextTest, ReadBlockFailsWhereTheByteLoopFails) {
  for (int failing = 1; failing <= 3; ++failing) {
    int reads = 0;
    // 600 bytes take reads of 256, 256 and 88, so failing the first, second or third leaves 0, 256
    // or 512 bytes delivered. The count is kept outside the rule, in `reads`.
    const auto fault = [&](Call call) {
      return call == Call::kRead && ++reads == failing ? EIO : 0;
    };
    const Reading bytes = read_in(std::string(600, 'x'), 256, false, fault);
    // Counted anew; otherwise the second run would start past the failing read and succeed.
    reads = 0;
    const Reading blocks = read_in(std::string(600, 'x'), 256, true, fault);
    EXPECT_EQ(blocks.bytes, bytes.bytes) << failing;
    EXPECT_EQ(blocks.log, bytes.log) << failing;
    EXPECT_EQ(blocks.status, bytes.status) << failing;
    EXPECT_NE(blocks.status, 0);
    EXPECT_EQ(blocks.os_error, EIO);
  }
}

TEST_F(TextTest, ReadBlockKeepsTheStatusRules) {
  fake_os().files["in"].data = "abc";
  Text t;
  assign(t, ShortString("in"));
  EXPECT_TRUE(read_block(t).empty());  // not open
  EXPECT_EQ(take_inoutres(), kNotOpenForInput);
  reset(t);
  // A pending status must leave the input where it is: no read is made, and once the status is
  // taken the next block is the whole "abc".
  inoutres = 9;
  const std::size_t calls = fake_os().log.size();
  EXPECT_TRUE(read_block(t).empty());
  EXPECT_EQ(fake_os().log.size(), calls);
  EXPECT_EQ(take_inoutres(), 9);
  EXPECT_EQ(read_block(t), "abc");
  close(t);
}

TEST_F(TextTest, WriteBytesStoresLikeWriteShortStr) {
  const std::string bytes(600, 'b');
  Text t;
  open_output(t);
  write_bytes(t, bytes);
  write_bytes(t, "");
  EXPECT_EQ(writes(), (std::vector<std::string>{"write out 256", "write out 256"}));
  inoutres = 5;
  // Dropped, as a status is pending; the 88 bytes already waiting (600 - 512) are untouched and go
  // out at close().
  write_bytes(t, "lost");
  EXPECT_EQ(take_inoutres(), 5);
  close(t);
  EXPECT_EQ(writes(), (std::vector<std::string>{"write out 256", "write out 256", "write out 88"}));
  EXPECT_EQ(fake_os().files["out"].data, bytes);
}

TEST_F(TextTest, WriteBytesLineStoresAsItsTwoPartsDo) {
  // Lines of every length up to past 16 and the longest value, through buffers that a line fits
  // exactly, overflows or never fits, with each line end, a write that fails part way and a
  // pending status: one write_bytes_line() leaves what write_bytes() and write_line_end() leave.
  struct After {
    std::string data;
    std::vector<std::string> writes;
    std::vector<std::uint16_t> statuses;  // taken at the pending one, after the lines, at close
    int os_error;
    int buf_pos;
    std::uint64_t stored;
  };
  const auto run = [&](TextLineBreakStyle style, bool fused, int buffer_size, int failing_write,
                       int pending_at) {
    reset_fake_os();
    // At most 7 bytes a call, so a larger block takes several writes and a failure can strike in
    // the middle of one.
    fake_os().max_write = 7;
    if (failing_write != 0) fake_os().fault = fail_nth(Call::kWrite, failing_write, ENOSPC);
    Text t;
    TextSettings settings;
    settings.default_text_line_break_style = style;
    assign(t, ShortString("out"), settings, buffer_size);
    rewrite(t);
    After a{};
    // Lengths 0 to 40, then 248, then stop: the step jumps from 40 to 248, and 249 meets neither
    // condition.
    for (int n = 0; n <= 40 || n == 248; n = n == 40 ? 248 : n + 1) {
      if (n == pending_at) inoutres = 9;
      const std::string line(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26));
      if (fused) {
        write_bytes_line(t, line);
      } else {
        write_bytes(t, line);
        write_line_end(t);
      }
      if (n == pending_at) a.statuses.push_back(take_inoutres());
    }
    a.buf_pos = t.buf_pos;
    a.stored = t.stored;
    a.os_error = t.os_error;
    // Taken before close(), which a pending status would turn into a no-op; what close() sets
    // itself becomes the last entry.
    a.statuses.push_back(take_inoutres());
    close(t);
    a.statuses.push_back(take_inoutres());
    a.data = fake_os().files["out"].data;
    a.writes = writes();
    return a;
  };
  for (const auto style :
       {TextLineBreakStyle::kCrLf, TextLineBreakStyle::kLf, TextLineBreakStyle::kCr}) {
    // A 16-byte line with its end takes 17 bytes (LF or CR) or 18 (CR LF), so the sizes 17 and 18
    // fit it exactly or differ by one.
    for (const int size : {1, 2, 17, 18, 64, 256, kTextBufferCapacity}) {
      // Pairs of the write that fails (0 for none) and the line length at which a status is
      // pending (-1 for none).
      for (const auto& [failing, pending] : {std::pair{0, -1}, {3, -1}, {0, 5}, {0, 248}}) {
        const After split = run(style, false, size, failing, pending);
        const After fused = run(style, true, size, failing, pending);
        const std::string at = "buffer " + std::to_string(size) + ", write " +
                               std::to_string(failing) + " fails, status at " +
                               std::to_string(pending);
        EXPECT_EQ(fused.data, split.data) << at;
        EXPECT_EQ(fused.writes, split.writes) << at;
        EXPECT_EQ(fused.statuses, split.statuses) << at;
        EXPECT_EQ(fused.os_error, split.os_error) << at;
        EXPECT_EQ(fused.buf_pos, split.buf_pos) << at;
        EXPECT_EQ(fused.stored, split.stored) << at;
      }
    }
  }
  // And what both leave is the lines themselves.
  const After whole = run(TextLineBreakStyle::kCrLf, true, 256, 0, -1);
  std::string expected;
  for (int n = 0; n <= 40 || n == 248; n = n == 40 ? 248 : n + 1) {
    expected += std::string(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26)) + "\r\n";
  }
  EXPECT_EQ(whole.data, expected);
}

TEST_F(TextTest, LargeBlocksKeepTheWriteOutPoints) {
  // The buffer size is a parameter; blocks of the whole capacity go out as 256-byte ones do.
  auto t = std::make_unique<Text>();
  assign(*t, ShortString("out"), TextSettings{}, kTextBufferCapacity);
  rewrite(*t);
  const std::size_t block = kTextBufferCapacity;
  std::string all;
  for (std::size_t i = 0; all.size() < 2 * block; ++i) all += "line " + std::to_string(i) + "\r\n";
  // Trimmed to exactly two blocks, so that the last one is full but has nothing after it to push
  // it out.
  all.resize(2 * block);
  // Exactly two full blocks stay in memory until more comes.
  for (std::size_t at = 0; at < all.size(); at += 1000) write_bytes(*t, all.substr(at, 1000));
  const std::string count = std::to_string(block);
  EXPECT_EQ(writes(), std::vector<std::string>{"write out " + count});
  write_bytes(*t, "x");
  close(*t);
  EXPECT_EQ(take_inoutres(), 0);
  EXPECT_EQ(writes(),
            (std::vector<std::string>{"write out " + count, "write out " + count, "write out 1"}));
  EXPECT_EQ(fake_os().files["out"].data, all + "x");

  fake_os().files["in"].data = all;
  assign(*t, ShortString("in"), TextSettings{}, kTextBufferCapacity);
  reset(*t);
  std::string got;
  for (std::string_view b = read_block(*t); !b.empty(); b = read_block(*t)) got += b;
  EXPECT_EQ(got, all);
  EXPECT_EQ(fake_os().log.back(), "read in " + count);
  close(*t);
}

TEST_F(TextTest, AssignClearsEveryFieldOfAUsedVariable) {
  fake_os().files["dir"].directory = true;
  Text t;
  assign(t, ShortString("dir"));
  reset(t);
  EXPECT_NE(take_inoutres(), 0);
  ASSERT_NE(t.os_error, 0);
  open_output(t);
  write_short_str(0, t, ShortString("pending"));
  assign(t, ShortString("in"), TextSettings{}, 0);  // the open handle is forgotten, not closed
  EXPECT_EQ(t.state, FileState::kClosed);
  EXPECT_EQ(t.handle, kUnusedHandle);
  EXPECT_EQ(t.os_error, 0);
  EXPECT_EQ(t.buf_pos, 0);
  EXPECT_EQ(t.buf_end, 0);
  // The size of 0 given to assign() is raised to 1, as an empty buffer could hold no byte to pass
  // on.
  EXPECT_EQ(t.buf_size, 1);
  EXPECT_STREQ(t.name, "in");
  EXPECT_EQ(t.line_end.view(), "\r\n");
  EXPECT_EQ(take_inoutres(), 0);
}

}  // namespace
}  // namespace linkharvest
