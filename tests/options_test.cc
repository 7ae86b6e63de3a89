#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace linkharvest {
namespace {

TEST(ClassifyFirstArgumentTest, OnlyTheWholeWordsAreRequests) {
  struct Case {
    std::string word;
    Request posix;    // without "/?" as help
    Request windows;  // with "/?" as help
  };
  constexpr Request kH = Request::kHarvest;
  const Case cases[] = {
      {"--help", Request::kHelp, Request::kHelp},
      {"--version", Request::kVersion, Request::kVersion},
      {"/?", kH, Request::kHelp},
      {"", kH, kH},
      {".", kH, kH},
      {"--HELP", kH, kH},
      {"--Version", kH, kH},
      {"-h", kH, kH},
      {"-?", kH, kH},
      {"-x", kH, kH},
      {"--", kH, kH},
      {"-help", kH, kH},
      {"--help ", kH, kH},
      {" --help", kH, kH},
      {"--help=x", kH, kH},
      {"--versions", kH, kH},
      {"/?x", kH, kH},
      {"/H", kH, kH},
      {std::string("--help\0", 7), kH, kH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_first_argument(c.word, false), c.posix) << c.word;
    EXPECT_EQ(classify_first_argument(c.word, true), c.windows) << c.word;
  }
}

// A user who tries -h or a wildcard must learn from the help that both are masks.
TEST(HelpTextTest, SaysThatEveryOtherWordIsAMaskAndNoPattern) {
  for (const bool windows : {false, true}) {
    const std::string text = help_text(windows);
    EXPECT_NE(text.find("\nEvery other first argument, -h too, is a MASK and writes vystup.txt.\n"),
              std::string::npos);
    EXPECT_NE(text.find("a substring and not a\n           pattern (*.css selects nothing)"),
              std::string::npos);
  }
}

TEST(HelpTextTest, NamesSlashQuestionOnlyWhereItIsAnOptionAndFitsATerminal) {
  EXPECT_EQ(help_text(false).find("/?"), std::string::npos);
  EXPECT_NE(help_text(true).find("/?         the same as --help\n"), std::string::npos);
  for (const bool windows : {false, true}) {
    const std::string text = help_text(windows);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
      EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace linkharvest
