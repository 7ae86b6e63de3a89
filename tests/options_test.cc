/*
 * Checks the text and decision functions behind the command line, each called directly with
 * literal words and no program started. Platform differences come in as a bool argument, so both
 * the POSIX and the Windows answers are tested on any system. Tables of words pin how a first
 * argument is classified and whether it resembles an option; the rest checks the help text, the
 * note for an option-like mask and the newline conversion for a console.
 */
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
  // Near misses in case, spacing, length or dashes must all stay harvests. The last row gives its
  // length, 7, so that the NUL after the six characters of "--help" is part of the word; a
  // comparison that stopped at the NUL would wrongly take it for the request.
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
    // The newline at the start of the sought text pins the sentence to the beginning of a line.
    EXPECT_NE(text.find("\nEvery other first argument, -h too, is a MASK and writes vystup.txt.\n"),
              std::string::npos);
    EXPECT_NE(text.find("a substring and not a\n           pattern (*.css selects nothing)"),
              std::string::npos);
    EXPECT_NE(text.find(windows ? "\nA MASK that starts with - or / and that no value holds"
                                : "\nA MASK that starts with - and that no value holds"),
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
    // getline removes only the '\n', so a stray '\r' stays in the line and is caught below. Tabs
    // are refused because one byte could then fill several columns, and the limit of 79 counts
    // bytes.
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
      EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos) << line;
    }
  }
}

// Only a word that starts as an option does (where "/" starts options, "/" too); whatever follows.
TEST(LooksLikeAnOptionTest, ByItsFirstByteOnly) {
  struct Case {
    std::string word;
    bool posix;    // options start with "-"
    bool windows;  // options start with "-" or "/"
  };
  // Resembling an option is separate from being a request: "-h" is true here, yet
  // classify_first_argument makes it a harvest.
  const Case cases[] = {
      {"-h", true, true},
      {"-", true, true},
      {"--HELP", true, true},
      {"-?", true, true},
      {"/h", false, true},
      {"/?x", false, true},
      {"", false, false},
      {" -h", false, false},
      {"h-", false, false},
      {"\\h", false, false},
      {"\xe2\x80\x90h", false, false},  // a Unicode hyphen is no dash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_an_option(c.word, false), c.posix) << c.word;
    EXPECT_EQ(looks_like_an_option(c.word, true), c.windows) << c.word;
  }
}

// The note names the word as typed, quoted as names are in messages, so that it stays one line.
TEST(UnmatchedOptionNoteTest, QuotesTheWordAsTyped) {
  EXPECT_EQ(unmatched_option_note("-h"),
            "linkharvest: no link holds the mask '-h'; a first argument is a mask (linkharvest "
            "--help)");
  const std::string odd = unmatched_option_note("-a\nb");
  EXPECT_EQ(odd.find('\n'), std::string::npos) << odd;
  // The quoted part closes before the newline, which is spelled as a backslash and an n inside
  // $'...', then a new quoted part opens for the b.
  EXPECT_NE(odd.find("the mask '-a'$'\\n''b'; a first"), std::string::npos) << odd;
}

TEST(ConsoleTextTest, CrLfOnlyWhereAsked) {
  EXPECT_EQ(console_text("a\nb\n\nc", false), "a\nb\n\nc");
  // Each of the three newlines gains a '\r', the adjacent two separately, so 6 bytes become 9.
  EXPECT_EQ(console_text("a\nb\n\nc", true), "a\r\nb\r\n\r\nc");
  EXPECT_EQ(console_text("", true), "");
  for (const bool windows : {false, true}) {
    const std::string text = console_text(help_text(windows), true);
    // A doubled '\r' would mean that the help text already held one before the conversion.
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

}  // namespace
}  // namespace linkharvest
