/*
 * Checks that wildcard patterns must cover the whole name, ignoring ASCII case, through a table
 * and then single edge cases.
 */
#include "base/wildcard.h"

#include <gtest/gtest.h>

namespace linkharvest {
namespace {

TEST(WildcardTest, PagePattern) {
  struct Case {
    const char* name;
    bool expected;
  };
  // Either star may match nothing, so .htm passes; the last also absorbs .bak.
  const Case cases[] = {
      {"a.htm", true}, {"a.html", true},    {"A.HTML", true},   {"x.HtM", true},
      {".htm", true},  {"a.htm.bak", true}, {"a.b.htmx", true}, {"vystup.txt", false},
      {"a.ht", false}, {"ahtm", false},     {"a.hxm", false},   {"htm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match("*.htm*", c.name), c.expected) << c.name;
}

TEST(WildcardTest, StarsAndQuestionMarks) {
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "aXbYbZ"));
  EXPECT_TRUE(wildcard_match("?.h", "x.H"));
  EXPECT_FALSE(wildcard_match("?.h", ".h"));
  // These bytes differ by 0x20, like ASCII case pairs, so blindly flipping that bit would match
  // them.
  EXPECT_FALSE(wildcard_match("\xe1*", "\xc1x"));  // only ASCII letters fold
}

}  // namespace
}  // namespace linkharvest
