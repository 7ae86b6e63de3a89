#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_os.h"

namespace linkharvest {
namespace {

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_os();
    take_inoutres();
    file_mode = 2;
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

  void open_output(Text& t) {
    assign(t, ShortString("out"));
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
    default_text_line_break_style = style;
    Text t;
    open_output(t);
    write_line_end(t);
    close(t);
    EXPECT_EQ(fake_os().files["out"].data, end);
  }
  default_text_line_break_style = TextLineBreakStyle::kCrLf;
}

TEST_F(TextTest, InputIsReadInBlocksAndEndsAtCtrlZ) {
  struct Case {
    std::string data;
    std::string expected;
  };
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
  file_mode = 0;
  assign(page, ShortString("out"));
  reset(page);
  EXPECT_NE(take_inoutres(), 0);
  EXPECT_EQ(page.os_error, EWOULDBLOCK);

  // A page held by a process that shares reading can be read; one that shares nothing cannot.
  fake_os().held_elsewhere["page"] = kShareRead;
  assign(page, ShortString("page"));
  reset(page);
  EXPECT_EQ(take_inoutres(), 0);
  close(page);
  fake_os().held_elsewhere["page"] = kShareNone;
  reset(page);
  EXPECT_NE(take_inoutres(), 0);

  // The output cannot be created while another process has it open.
  file_mode = 2;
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
  EXPECT_EQ(out.buf_pos, 4);

  EXPECT_EQ(take_inoutres(), 7);
  EXPECT_EQ(take_inoutres(), 0);
  close(out);
  EXPECT_EQ(fake_os().files["out"].data, "kept");
}

TEST_F(TextTest, AFailedReadEndsTheInput) {
  fake_os().files["in"].data = std::string(300, 'x');
  int reads = 0;
  fake_os().fault = [&](const std::string& call) {
    return call == "read" && ++reads == 2 ? EIO : 0;
  };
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
  int writes_made = 0;
  fake_os().fault = [&](const std::string& call) {
    return call == "write" && ++writes_made == 2 ? ENOSPC : 0;
  };
  Text t;
  open_output(t);
  for (int i = 0; i < 30; ++i) write_line(t, "0123456789");
  EXPECT_EQ(take_inoutres(), kWriteFailed);
  EXPECT_EQ(t.os_error, ENOSPC);
  // Nothing more reaches the file, even once the status is cleared.
  write_line(t, "later");
  flush(t);
  close(t);
  EXPECT_EQ(take_inoutres(), 0);
  std::string all;
  for (int i = 0; i < 30; ++i) all += "0123456789\r\n";
  EXPECT_EQ(fake_os().files["out"].data, all.substr(0, 100));
  EXPECT_TRUE(fake_os().open_files.empty());
}

TEST_F(TextTest, AFailedCloseOfTheOutputIsAWriteFailure) {
  fake_os().fault = [](const std::string& call) { return call == "close" ? EIO : 0; };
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
