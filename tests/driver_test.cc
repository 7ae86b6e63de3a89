#include "extraction/driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "extraction/exit_status.h"
#include "fake_os.h"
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

  int harvest(const std::string& mask = "") {
    messages.clear();
    const int status =
        run(ShortString(mask), [&](std::string_view m) { messages.emplace_back(m); });
    EXPECT_TRUE(fake_os().open_files.empty()) << "a file was left open";
    EXPECT_EQ(file_mode, 2);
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
}

TEST_F(DriverTest, APageThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  page("c.htm", "<a href=\"c.html\">");
  fake_os().held_elsewhere["b.htm"] = kShareNone;
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), "a.html\r\nc.html\r\n");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "linkharvest: cannot open 'b.htm': " + os_error_text(EWOULDBLOCK));
}

TEST_F(DriverTest, AReadFailureEndsThatPageOnly) {
  page("a.htm", "<a href=\"a.html\">" + std::string(300, ' ') + "<a href=\"lost.html\">");
  page("b.htm", "<a href=\"b.html\">");
  int reads = 0;
  fake_os().fault = [&](const std::string& call) {
    return call == "read" && ++reads == 2 ? EIO : 0;
  };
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
  for (int i = 0; i < 60; ++i) {
    links += "<a href=\"link" + std::to_string(i) + ".html\">";
    expected += "link" + std::to_string(i) + ".html\r\n";
  }
  page("a.htm", links);
  page("b.htm", "<a href=\"b.html\">");
  int writes = 0;
  fake_os().fault = [&](const std::string& call) {
    return call == "write" && ++writes == 2 ? ENOSPC : 0;
  };
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), expected.substr(0, 256));
  EXPECT_FALSE(was_read("b.htm"));
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot write 'vystup.txt': " +
                                               os_error_text(ENOSPC)});
}

TEST_F(DriverTest, AFailedFinalWriteOrCloseIsReported) {
  for (const char* call : {"write", "close"}) {
    SetUp();
    page("a.htm", "<a href=\"a.html\">");
    fake_os().fault = [&](const std::string& c) {
      // Only the output's close counts: closing a page loses nothing.
      return c == call && (c != "close" || fake_os().log.back() == "close vystup.txt") ? EIO : 0;
    };
    EXPECT_EQ(harvest(), kExitFailure) << call;
    EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot write 'vystup.txt': " +
                                                 os_error_text(EIO)});
  }
}

TEST_F(DriverTest, AListingFailureIsReportedAfterThePagesListedSoFar) {
  page("a.htm", "<a href=\"a.html\">");
  page("b.htm", "<a href=\"b.html\">");
  int finds = 0;
  fake_os().fault = [&](const std::string& call) {
    return call == "find" && ++finds == 2 ? EIO : 0;
  };
  EXPECT_EQ(harvest(), kExitFailure);
  EXPECT_EQ(output(), "a.html\r\n");
  EXPECT_EQ(messages, std::vector<std::string>{"linkharvest: cannot read directory '.': " +
                                               os_error_text(EIO)});
}

}  // namespace
}  // namespace linkharvest
