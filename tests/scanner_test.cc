/*
 * Feeds small pages to the scanner one byte at a time and compares the link values it writes with
 * the expected ones. A helper keeps one scanner state for a page and joins the written values with
 * "|", so that their number, order and exact bytes show in a single string. The tests go through
 * tag forms, masks and the 255 bytes of tag text that are kept. The last one calls the tag's end
 * step directly, without the byte loop.
 */
#include "scan/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace linkharvest {
namespace {

// The lines the scanner writes for one page, each followed by "|".
std::string scan(const std::string& page, const std::string& mask = ".") {
  const ShortString maska(mask);
  // A fresh state for each page, so that a tag left open by one case cannot reach into the next.
  // Nothing is called after the last byte, which is why an open tag writes nothing.
  ScannerState state;
  std::string out;
  for (char c : page) {
    scan_byte(state, maska, c, [&](const ShortString& link) {
      out += link.view();
      out += '|';
    });
  }
  return out;
}

struct Case {
  const char* what;
  std::string page;
  std::string expected;
};

TEST(ScannerTest, Table) {
  // All run with the mask ".", so a value without a period is dropped even when its tag is well
  // formed. In the leftmost marker case "#top" is the value taken; it fails the mask, and the
  // second href is not tried.
  const Case cases[] = {
      {"plain link", "<a href=\"x.html\">x</a>", "x.html|"},
      {"no tag", "href=\"x.html\"", ""},
      {"text between tags ignored", "a.b > c.d <b> e.f", ""},
      {"empty tag", "<>", ""},
      {"any case, value case kept", "<A HrEf=\"X.Html\">", "X.Html|"},
      {"any tag name", "<link href=\"s.css\">", "s.css|"},
      {"data-href matches", "<div data-href=\"d.html\">", "d.html|"},
      {"space before equals", "<a href =\"x.html\">", ""},
      {"space after equals", "<a href= \"x.html\">", ""},
      {"single quotes", "<a href='x.html'>", ""},
      {"unquoted", "<a href=x.html>", ""},
      {"leftmost marker only", "<a href=\"#top\" href=\"x.html\">", ""},
      {"no closing quote", "<a href=\"x.html>", ""},
      {"empty value", "<a href=\"\">", ""},
      {"fragment without period", "<a href=\"#top\">", ""},
      {"> inside a value ends the tag", "<a title=\"a>b\" href=\"x.html\">", ""},
      {"< inside a tag is tag text", "<!-- <a href=\"c.html\"> -->", "c.html|"},
      {"bytes of a value kept", "<a href=\"a\r\nb\t<.c\">", "a\r\nb\t<.c|"},
      {"high bytes and NUL", std::string("<a href=\"\xe9\0.\x80\">", 15),
       std::string("\xe9\0.\x80|", 5)},
      {"same value twice", "<a href=\"x.html\"><a href=\"x.html\">", "x.html|x.html|"},
      {"open tag at the end", "<a href=\"x.html\"", ""},
      {"several tags in order", "<a href=\"1.a\"><b><c href=\"2.b\">", "1.a|2.b|"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.page), c.expected) << c.what;
}

TEST(ScannerTest, MaskMatching) {
  struct MaskCase {
    const char* mask;  // as the run gives it: upper case
    std::string value;
    bool written;
  };
  const MaskCase cases[] = {
      {".", "x.html", true},      {".", "#top", false},       {"HTTP", "Http://a", true},
      {"HTTP", "htt://a", false}, {"X.HTML", "x.html", true}, {"LONGER", "long", false},
      {"\xe9", "\xe9", true},     {"\xe9", "\xc9", false},    {"/", "a/b", true},
  };
  for (const MaskCase& c : cases) {
    const std::string page = "<a href=\"" + c.value + "\">";
    EXPECT_EQ(scan(page, c.mask), c.written ? c.value + "|" : "") << c.mask << " " << c.value;
  }
}

TEST(ScannerTest, TheTagTextHolds255Bytes) {
  // value_len counts the closing period, so it must be at least 1: a length of 10 gives nine "v"
  // and a ".".
  const auto tag = [](std::size_t before, std::size_t value_len, std::size_t after) {
    return "<" + std::string(before, ' ') + "href=\"" + std::string(value_len - 1, 'v') + ".\"" +
           std::string(after, ' ') + ">";
  };
  // The marker first: a value of 248 bytes fits (6 + 248 + 1 = 255), one of 249 does not.
  EXPECT_EQ(scan(tag(0, 248, 0)), std::string(247, 'v') + ".|");
  // 6 + 249 + 1 = 256, so the closing quote is the byte that is lost, and a value without one is
  // not written.
  EXPECT_EQ(scan(tag(0, 249, 0)), "");
  // Deep in the tag the closing quote must still be among the first 255 bytes.
  const std::string deep = "<" + std::string(244, ' ') + "href=\"";
  EXPECT_EQ(scan(deep + "a.bc\">"), "a.bc|");  // the quote is byte 255
  EXPECT_EQ(scan(deep + "a.bcd\">"), "");      // the quote is byte 256
  // A long tag still ends at its first ">", and the next tag is read.
  EXPECT_EQ(scan(tag(0, 10, 1000) + "<a href=\"n.html\">"), std::string(9, 'v') + ".|n.html|");
  // The 300 bytes of "x" fill the tag text before the marker comes, so x.html is never seen; the
  // next "<" starts an empty text.
  EXPECT_EQ(scan("<" + std::string(300, 'x') + " href=\"x.html\"><a href=\"y.html\">"), "y.html|");
}

TEST(TagEndTest, CutsTheValueInPlace) {
  // The text between "<" and ">", without either. On a match the same string is left holding the
  // value alone, so the marker before it and the " y" after it must both be gone.
  ShortString retezec("a HREF=\"x.html\" y");
  EXPECT_TRUE(tag_end(retezec, ShortString(".")));
  EXPECT_EQ(retezec.view(), "x.html");
}

}  // namespace
}  // namespace linkharvest
