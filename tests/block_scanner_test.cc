// The block scanner against the per-byte step: the same random pages, fed both ways at random
// run boundaries, must give the same values and leave the same state.
#include "scan/block_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace linkharvest {
namespace {

// Each value as its length, a colon and its bytes, so that any byte may stand in a value.
void record(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

struct Scanned {
  std::string values;
  bool zapis;
  std::string retezec;
};

Scanned by_byte(const std::string& page, const ShortString& maska) {
  ScannerState s;
  Scanned r;
  for (char c : page) {
    scan_byte(s, maska, c, [&](const ShortString& v) { record(r.values, v.view()); });
  }
  r.zapis = s.zapis;
  r.retezec = std::string(s.retezec.view());
  return r;
}

// The block scanner over runs that end at `cuts`: with the widest vectors the processor has, or
// with those of every target (`portable`).
Scanned by_block(const std::string& page, const ShortString& maska,
                 const std::vector<std::size_t>& cuts, bool portable = false) {
  ScannerState s;
  Scanned r;
  struct Recorder final : LinkSink {
    explicit Recorder(Scanned& into) : r(into) {}
    void take(std::string_view v) override { record(r.values, v); }
    Scanned& r;
  } sink(r);
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    // Each run in a buffer of its own, so that no byte past it can be read by mistake.
    const std::string run = page.substr(from, to - from);
    if (portable) {
      scan_block_portable_to(s, maska, run.data(), run.size(), sink);
    } else {
      scan_block_to(s, maska, run.data(), run.size(), sink);
    }
    from = to;
  }
  r.zapis = s.zapis;
  r.retezec = std::string(s.retezec.view());
  return r;
}

// "<", then `n` times `fill`, then `rest`.
std::string opened(std::size_t n, char fill, const std::string& rest = "") {
  std::string s(1, '<');
  s.append(n, fill);
  s += rest;
  return s;
}

// Random pages rich in what the scanner looks at: brackets, quotes, markers in mixed case (also
// within data-href), tags near the 255-byte limit, line ends, 0x1A, NUL and high bytes.
class PageMaker {
 public:
  explicit PageMaker(unsigned seed) : rng_(seed) {}

  std::string page() {
    std::string p;
    const int pieces = pick(0, 60);
    for (int i = 0; i < pieces; ++i) p += piece();
    return p;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string mixed_case(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z' && pick(0, 1) == 1) c = static_cast<char>(c + 0x20);
    }
    return s;
  }

 private:
  std::string filler(int n) {
    // The NUL twice, so drawn twice as often as each other byte.
    static const std::string kBytes =
        std::string("aAxz09 .#/:-_\"=<>\r\n\t\x1a\x80\xe9\xff", 24) + std::string(2, '\0');
    std::string s;
    for (int i = 0; i < n; ++i) s += kBytes[static_cast<std::size_t>(pick(0, 25))];
    return s;
  }

  std::string piece() {
    switch (pick(0, 11)) {
      case 0:
        return "<";
      case 1:
        return ">";
      case 2:
        return mixed_case("HREF=\"");
      case 3:
        return mixed_case("DATA-HREF=\"");
      case 4:
        return "<a " + mixed_case("HREF=\"") + filler(pick(0, 12)) + ".x\">";
      case 5:
        return opened(static_cast<std::size_t>(pick(230, 260)), ' ');
      case 6:
        return std::string(static_cast<std::size_t>(pick(240, 252)), 'v') + "\"";
      case 7:
        return mixed_case("F=\"");
      case 8:
        return "\r\n";
      case 9:
        return std::string(static_cast<std::size_t>(pick(1, 200)), 'x');
      default:
        return filler(pick(1, 40));
    }
  }

  std::mt19937 rng_;
};

TEST(BlockScannerTest, EqualsThePerByteStepAtAnyRunBoundaries) {
  PageMaker make(20240611);
  const char* const masks[] = {".", "X", "HTTP", "\xe9", "#", "\"", "V.", "A\r\nB", "<"};
  for (int round = 0; round < 4000; ++round) {
    const std::string page = make.page();
    const ShortString maska(masks[round % std::size(masks)]);
    const Scanned expected = by_byte(page, maska);
    // Whole, byte by byte, and at random cuts.
    std::vector<std::vector<std::size_t>> splits = {{page.size()}, {}};
    for (std::size_t i = 1; i <= page.size(); ++i) splits[1].push_back(i);
    for (int k = 0; k < 3; ++k) {
      std::vector<std::size_t> cuts;
      std::size_t at = 0;
      while (at < page.size()) {
        at = std::min(page.size(), at + static_cast<std::size_t>(make.pick(1, k == 0 ? 8 : 400)));
        cuts.push_back(at);
      }
      splits.push_back(cuts);
    }
    for (const auto& cuts : splits) {
      for (const bool portable : {false, true}) {
        const Scanned got = by_block(page, maska, cuts, portable);
        ASSERT_EQ(got.values, expected.values) << "round " << round << " portable " << portable;
        ASSERT_EQ(got.zapis, expected.zapis) << "round " << round << " portable " << portable;
        ASSERT_EQ(got.retezec, expected.retezec) << "round " << round << " portable " << portable;
      }
    }
  }
}

TEST(BlockScannerTest, CasesAtTheEdges) {
  struct Case {
    const char* what;
    std::string page;
  };
  const std::string deep = opened(244, ' ', "href=\"");
  const Case cases[] = {
      {"marker at the 250th byte", opened(249, ' ', "href=\"v.x\">")},
      {"marker at the 251st byte", opened(250, ' ', "href=\"v.x\">")},
      {"quote at byte 255", deep + "a.bc\">"},
      {"quote at byte 256", deep + "a.bcd\">"},
      {"248-byte value", opened(0, ' ', "href=\"" + std::string(247, 'v') + ".\">")},
      {"249-byte value", opened(0, ' ', "href=\"" + std::string(248, 'v') + ".\">")},
      {"marker before the tag", "href=\"<a.b\">"},
      {"marker across the tag's start", "hr<ef=\"a.b\">"},
      {"tag ends inside the value", "<a href=\"a>b.c\">"},
      {"second marker after a failing one", "<a href=\"#\" href=\"a.b\">"},
      {"early marker too far, later none", opened(251, ' ', "href=\"a.b\" href=\"c.d\">")},
      {"F=\" without HREF", "<a if=\"x.y\" ref=\"a.b\">"},
      {"marker with nothing after", "<a href=\""},
      {"open tag at the end", "<a href=\"x.y\""},
      {"stray > and <<", "> >< <a href=\"x.y\">"},
  };
  for (const Case& c : cases) {
    const Scanned expected = by_byte(c.page, ShortString("."));
    for (std::size_t cut = 0; cut <= c.page.size(); ++cut) {
      for (const bool portable : {false, true}) {
        const Scanned got = by_block(c.page, ShortString("."), {cut, c.page.size()}, portable);
        const std::string at = c.what + std::string(portable ? ", portable," : "") + " cut at ";
        EXPECT_EQ(got.values, expected.values) << at << cut;
        EXPECT_EQ(got.zapis, expected.zapis) << at << cut;
        EXPECT_EQ(got.retezec, expected.retezec) << at << cut;
      }
    }
  }
}

TEST(LinkValueTest, EqualsTheTagEndStep) {
  PageMaker make(7);
  const char* const masks[] = {".", "X", "HREF", "\xe9", "\"", "VV"};
  for (int round = 0; round < 20000; ++round) {
    // Tag texts around the 255-byte limit and short ones, with markers anywhere.
    std::string text = make.page();
    if (text.size() > 300) text.resize(static_cast<std::size_t>(make.pick(0, 300)));
    if (make.pick(0, 2) == 0) {
      text.insert(static_cast<std::size_t>(make.pick(0, static_cast<int>(text.size()))),
                  make.mixed_case("HREF=\""));
    }
    const ShortString maska(masks[round % std::size(masks)]);
    ShortString retezec(text);
    const bool expected = tag_end(retezec, maska);
    std::string_view value;
    ASSERT_EQ(link_value(text, maska, &value), expected) << "round " << round;
    if (expected) {
      ASSERT_EQ(value, retezec.view()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace linkharvest
