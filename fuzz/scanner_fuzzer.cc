// Fuzzes the tag scanner: a page fed one byte at a time and the same page fed in blocks of
// fuzzer-chosen sizes (with the widest vectors the processor has, and with those of every target)
// must write the same values and be in the same state at the end of every block; each value written
// must be the one that the tag's kept text holds; and the state at the end of every block, settled
// from the bytes before it alone, must be that state too.
//
// An input is: the mask's bytes, "\n", the block sizes (each byte one size, 0 to 255, used in turn;
// none: the whole page at once), "\n", the page. Missing parts are empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/short_string.h"
#include "scan/block_scanner.h"
#include "scan/scanner.h"

namespace linkharvest {
namespace {

using Values = std::vector<std::string>;

// The ways of feeding a block that are checked against the per-byte steps: the block scanner
// with the widest vectors the processor has, and with those of every target (`portable`).
template <typename Emit>
void feed_block(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                const Emit& emit, bool portable = false) {
  struct Call final : LinkSink {
    explicit Call(const Emit& e) : emit(e) {}
    void take(std::string_view value) override { emit(ShortString(value)); }
    const Emit& emit;
  } sink(emit);
  if (portable) {
    scan_block_portable_to(s, maska, bytes, n, sink);
  } else {
    scan_block_to(s, maska, bytes, n, sink);
  }
}

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "scanner_fuzzer: %s\n", what);
    std::abort();
  }
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = upcase(c);
  return u;
}

// Checks a value written at a tag's end against the kept text of that tag (its first 255 bytes):
// the value is the run of bytes between the leftmost marker and the next double quote, and
// upper-cased it contains the mask.
void check_value(std::string_view kept, const std::string& value, const ShortString& maska) {
  const std::size_t marker = upper(kept).find(kMarker.view());
  require(marker != std::string_view::npos, "a value from a tag without the marker");
  const std::string_view rest = kept.substr(marker + kMarker.view().size());
  const std::size_t quote = rest.find('"');
  require(quote != std::string_view::npos, "a value without its closing quote");
  require(rest.substr(0, quote) == value, "a value that is not the marker's");
  require(upper(value).find(maska.view()) != std::string::npos, "a value without the mask");
}

// The first line of the input, taken off it with its line end; all of it when it has no line end.
std::string_view take_line(std::string_view& input) {
  const std::size_t end = std::min(input.find('\n'), input.size());
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(std::min(end + 1, input.size()));
  return line;
}

void fuzz(std::string_view input) {
  const std::string_view argument = take_line(input);
  const std::string_view sizes = take_line(input);
  const std::string_view page = input;

  // The mask as the run makes it.
  const ShortString cut(argument);
  const ShortString maska = cut.empty() ? ShortString(".") : upcase(cut);

  ScannerState by_byte, by_block, by_portable_block;
  Values from_bytes, from_blocks, from_portable_blocks;
  std::size_t tag_start = 0;  // where the text of the open tag starts in the page
  std::size_t done = 0;       // the bytes of the page fed so far
  for (std::size_t turn = 0; done < page.size(); ++turn) {
    std::size_t n = page.size() - done;
    if (!sizes.empty() && turn < sizes.size() * 2) {
      // Past a second round of sizes the rest goes at once, so that zero sizes cannot stall.
      n = std::min<std::size_t>(n, static_cast<unsigned char>(sizes[turn % sizes.size()]));
    }
    for (std::size_t i = done; i < done + n; ++i) {
      const bool was_inside = by_byte.zapis;
      scan_byte(by_byte, maska, page[i], [&](const ShortString& v) {
        from_bytes.emplace_back(v.view());
        const std::size_t text = i - tag_start;
        check_value(page.substr(tag_start, std::min<std::size_t>(text, ShortString::kCapacity)),
                    from_bytes.back(), maska);
      });
      if (!was_inside && by_byte.zapis) tag_start = i + 1;
      require(by_byte.zapis || by_byte.retezec.empty(), "tag text outside a tag");
    }
    feed_block(by_block, maska, page.data() + done, n,
               [&](const ShortString& v) { from_blocks.emplace_back(v.view()); });
    feed_block(
        by_portable_block, maska, page.data() + done, n,
        [&](const ShortString& v) { from_portable_blocks.emplace_back(v.view()); }, true);
    done += n;
    require(from_blocks == from_bytes, "the blocks wrote other values than the bytes");
    require(by_block.zapis == by_byte.zapis, "the blocks ended inside or outside another tag");
    require(by_block.retezec == by_byte.retezec, "the blocks kept other tag text");
    require(from_portable_blocks == from_bytes && by_portable_block.zapis == by_byte.zapis &&
                by_portable_block.retezec == by_byte.retezec,
            "the blocks on the vectors of every target gave another result");
    // The state at a block's end settled from the bytes before it alone, as a page read in pieces
    // settles each piece's start: from the whole page so far, and from its last few bytes.
    for (const std::size_t back : {done, std::min<std::size_t>(done, 16)}) {
      ScannerState settled;
      if (state_before(page.substr(done - back, back), back == done, &settled)) {
        require(settled.zapis == by_byte.zapis, "a settled state inside or outside another tag");
        require(settled.retezec == by_byte.retezec, "a settled state with other tag text");
      } else {
        require(back != done, "the whole page so far did not settle the state");
      }
    }
  }
}

}  // namespace
}  // namespace linkharvest

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  linkharvest::fuzz(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
