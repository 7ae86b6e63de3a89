/*
 * Checks the string type that holds at most 255 bytes, and the functions that search and change
 * it. Text that does not fit is cut without an error, and positions count from 1, with 0 for not
 * found. The tables sit on the edges of these rules, where an offset wrong by one would show.
 */
#include "base/short_string.h"

#include <gtest/gtest.h>

#include <string>

namespace linkharvest {
namespace {

TEST(ShortStringTest, StoringKeepsTheFirst255Bytes) {
  const std::string long_text(300, 'x');
  EXPECT_EQ(ShortString(long_text).length(), 255);
  EXPECT_EQ(ShortString("abc").view(), "abc");

  std::string z(300, 'y');
  EXPECT_EQ(from_c_string(z.c_str()).length(), 255);
  EXPECT_EQ(from_c_string("a\0b").view(), "a");
}

TEST(ShortStringTest, AppendingKeepsOnlyWhatFits) {
  // 250 bytes leave room for five of the ten appended, "01234"; the "!" then finds no room and
  // must not replace the last byte.
  ShortString s(std::string(250, 'a'));
  s.append("0123456789");
  EXPECT_EQ(s.length(), 255);
  EXPECT_EQ(s.view().substr(250), "01234");
  s.append('!');
  EXPECT_EQ(s.length(), 255);
  EXPECT_EQ(s.at(255), '4');
}

TEST(ShortStringTest, UpcaseMapsOnlyAsciiLetters) {
  // "`" and "{" stand right before "a" and right after "z" in ASCII, so a range one too wide would
  // change them.
  const ShortString s(std::string("az AZ {`} \x80\xe1\xff 09", 15));
  EXPECT_EQ(upcase(s).view(), std::string("AZ AZ {`} \x80\xe1\xff 09", 15));
}

TEST(ShortStringTest, PosFindsTheLeftmostOccurrence) {
  struct Case {
    const char* needle;
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"b", "abcb", 2}, {"cb", "abcb", 3}, {"abcb", "abcb", 1}, {"abcbx", "abcb", 0},
      {"", "abc", 0},   {"B", "abc", 0},   {"x", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pos(ShortString(c.needle), ShortString(c.text)), c.expected)
        << c.needle << " in " << c.text;
  }
  EXPECT_EQ(pos('"', ShortString("a\"b\"")), 2);
  EXPECT_EQ(pos('"', ShortString("ab")), 0);
  EXPECT_EQ(pos('"', ShortString()), 0);
}

TEST(ShortStringTest, DeleteBytesFollowsItsBounds) {
  struct Case {
    int index;
    int count;
    const char* expected;
  };
  // An index outside 1 to 6 or a count below 1 changes nothing. A count past the end takes what is
  // there: from 5, 255 removes only "ef".
  const Case cases[] = {
      {1, 2, "cdef"},   {3, 2, "abef"},   {5, 255, "abcd"}, {6, 1, "abcde"},
      {0, 2, "abcdef"}, {7, 1, "abcdef"}, {2, 0, "abcdef"}, {2, -1, "abcdef"},
  };
  for (const Case& c : cases) {
    ShortString s("abcdef");
    delete_bytes(s, c.index, c.count);
    EXPECT_EQ(s.view(), c.expected) << c.index << "," << c.count;
  }
}

}  // namespace
}  // namespace linkharvest
