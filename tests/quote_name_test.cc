#include "base/quote_name.h"

#include <gtest/gtest.h>

namespace linkharvest {
namespace {

TEST(QuoteNameTest, EveryNameBecomesOneLineThatAShellReadsBack) {
  const struct {
    std::string name;
    std::string quoted;
  } kCases[] = {
      {"index.html", "'index.html'"},
      {"", "''"},
      {"my page (2).htm", "'my page (2).htm'"},
      {"$HOME;`x`\\!", "'$HOME;`x`\\!'"},
      // Escape sequences that would retitle and clear the terminal.
      {"a\033]0;PWNED\a\033[2J.html", "'a'$'\\033'']0;PWNED'$'\\a\\033''[2J.html'"},
      // A newline cannot forge a second message line; nor a carriage return overwrite this one.
      {"a\nlinkharvest: forged", "'a'$'\\n''linkharvest: forged'"},
      {"a\r\t\b\f\v", "'a'$'\\r\\t\\b\\f\\v'"},
      {"\033x", "''$'\\033''x'"},
      {"x\177", "'x'$'\\177'"},
      // Single quotes: double quotes where nothing else needs care, '\'' otherwise.
      {"a'b", "\"a'b\""},
      {"it's \"x\"", "'it'\\''s \"x\"'"},
      {"a'b$c", "'a'\\''b$c'"},
      {"a'\nb", "'a'\\'''$'\\n''b'"},
      // UTF-8 text stays; bytes that are no UTF-8 are escaped, each one.
      {"p\xc5\x99\xc3\xadklad.html", "'p\xc5\x99\xc3\xadklad.html'"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "'\xe2\x82\xac\xf0\x9f\x98\x80'"},
      {"\xff", "''$'\\377'"},
      {"a\xc5", "'a'$'\\305'"},
      {"\xc0\xaf", "''$'\\300\\257'"},           // an overlong "/"
      {"\xed\xa0\x80", "''$'\\355\\240\\200'"},  // a surrogate
      {"\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},
      // Controls in UTF-8 form: C1 (CSI), the line separator, a right-to-left override.
      {"a\xc2\x9b"
       "2J",
       "'a'$'\\302\\233''2J'"},
      {"a\xe2\x80\xa8"
       "b",
       "'a'$'\\342\\200\\250''b'"},
      {"a\xe2\x80\xae"
       "b",
       "'a'$'\\342\\200\\256''b'"},
  };
  for (const auto& c : kCases) {
    const std::string quoted = quote_name(c.name);
    EXPECT_EQ(quoted, c.quoted);
    for (const char byte : quoted) {
      EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << c.quoted;
    }
  }
}

}  // namespace
}  // namespace linkharvest
