/*
 * Compares the words split_command_line() returns with expected lists, for a table of lines and
 * for one line with a NUL inside quotes.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkharvest {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLineTest, Table) {
  struct Case {
    std::string line;
    Words expected;
  };
  // Outside quotes, blanks and control bytes such as 0x01 part words, but 0x7F and 0xA0 do not. A
  // backslash escapes nothing: in a\"b c" the quote still opens, giving a\b c.
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog\ta\x01\x1f"
       "b  ",
       {"prog", "a", "b"}},
      {"prog \"a b\"", {"prog", "a b"}},
      {"prog \"a\tb\"c", {"prog", "a\tbc"}},
      {"prog a\"b c\"d e", {"prog", "ab cd", "e"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\"\"\"", {"prog", ""}},
      {"prog a\"\"b", {"prog", "ab"}},
      {"prog \"a\"\"b c\"", {"prog", "ab c"}},
      {"prog \"a b", {"prog", "a b"}},
      {"prog 'a b'", {"prog", "'a", "b'"}},
      {"prog a\\\"b c\"", {"prog", "a\\b c"}},
      {"prog \"a\\\" b", {"prog", "a\\", "b"}},
      {"prog a\\\\\"b\"", {"prog", "a\\\\b"}},
      {"prog a\"\"\"b c", {"prog", "ab c"}},
      {"prog \"\"\"", {"prog", ""}},
      {"prog a\x7f\xa0z", {"prog", "a\x7f\xa0z"}},
      {"prog \x80\xff\xe9", {"prog", "\x80\xff\xe9"}},
      {"\"C:\\Program Files\\lh.exe\" x", {"C:\\Program Files\\lh.exe", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line.c_str()), c.expected) << c.line;
}

TEST(SplitCommandLineTest, StopsAtTheNulInsideQuotes) {
  // The array goes on past the NUL, but the split ends there: the unclosed quote still yields a,
  // and c is not reached.
  const char line[] = "prog \"a\0b\" c";
  EXPECT_EQ(split_command_line(line), (Words{"prog", "a"}));
}

}  // namespace
}  // namespace linkharvest
