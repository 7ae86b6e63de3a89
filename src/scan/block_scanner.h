// The block scanner: the tag scanner's per-byte step applied to a run of bytes at once.
//
// Feeding a run to scan_block_to() makes exactly the take() calls, in the same order, and leaves
// exactly the scanner state that feeding its bytes one at a time to scan_byte() would. It finds the
// bytes that matter ("<", ">", and "=" before a double quote) 64 at a time, with AVX2 where the
// processor has it, and looks at a tag that lies wholly within the run where it stands, without
// copying it.
#pragma once

#include <cstddef>
#include <string_view>

#include "scan/scanner.h"

namespace linkharvest {

// The tag-end step over a tag's text, of which only the first 255 bytes count: returns true, with
// *value pointing into `text` at the link value, exactly when tag_end() on a ShortString holding
// those bytes returns true, and then *value holds the bytes tag_end() cuts the string down to.
// `maska` as for scan_byte().
bool link_value(std::string_view text, const ShortString& maska, std::string_view* value);

// Settles the scanner's state at a point of a page from the bytes just before it, `before`, which
// end at that point. After a ">" the scanner is outside a tag whatever came earlier, so the state
// follows from the bytes after the last ">" of `before`; when `before` holds none, it follows only
// when `before` starts at the page's start (reaches_page_start), where the scanner is outside a
// tag. Returns true with *s set to exactly the state that feeding the page's bytes up to the point
// one at a time to scan_byte() leaves, or false when the state depends on earlier bytes.
bool state_before(std::string_view before, bool reaches_page_start, ScannerState* s);

// Where the scanner hands each value it accepts, in the order of the page: the one interface
// between the scanner and whatever stores its values (the output file, the chunks that carry a
// page's values to the thread that writes the output, a test's list). The page reader asks it
// too whether to go on reading (stopped()); the scanner never does. A value given to take() is
// valid during the call only.
class LinkSink {
 public:
  // Stores one accepted value (with whatever the output puts after each: its line end).
  virtual void take(std::string_view value) = 0;
  // Whether the page's reader should stop before its next block: the output failed, the run
  // stops. Values taken after it answers true may be dropped.
  virtual bool stopped() const { return false; }

 protected:
  LinkSink() = default;
  LinkSink(const LinkSink&) = default;
  LinkSink& operator=(const LinkSink&) = default;
  ~LinkSink() = default;
};

// Feeds the `n` bytes at `bytes` to the scanner, handing each accepted value to sink.take() when
// its tag closes. `maska` as for scan_byte().
void scan_block_to(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                   LinkSink& sink);

// The same with the vectors that every target has, where scan_block_to() may use wider ones that
// the processor offers (AVX2): it makes the same calls and leaves the same state. For the tests
// that hold the two equal on a processor that has both.
void scan_block_portable_to(ScannerState& s, const ShortString& maska, const char* bytes,
                            std::size_t n, LinkSink& sink);

}  // namespace linkharvest
