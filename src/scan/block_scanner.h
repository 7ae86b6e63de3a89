// The block scanner: the tag scanner's per-byte step applied to a run of bytes at once.
//
// Feeding a run to scan_block() makes exactly the emit calls, in the same order, and leaves exactly
// the scanner state that feeding its bytes one at a time to scan_byte() would. It finds the bytes
// that matter ("<", ">", and "=" before a double quote) 64 at a time, and looks at a tag that lies
// wholly within the run where it stands, without copying it.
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

// Where scan_block_to() hands each accepted value; the view is valid during the call only.
struct LinkSink {
  void* context;
  void (*emit)(void* context, std::string_view value);
};

// Feeds the `n` bytes at `bytes` to the scanner, calling sink.emit for each accepted value when
// its tag closes. `maska` as for scan_byte().
void scan_block_to(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                   LinkSink sink);

// The same, calling emit(value) with a std::string_view.
template <typename Emit>
void scan_block(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                Emit&& emit) {
  auto call = [&emit](std::string_view value) { emit(value); };
  using Call = decltype(call);
  scan_block_to(s, maska, bytes, n,
                LinkSink{&call, [](void* c, std::string_view v) { (*static_cast<Call*>(c))(v); }});
}

}  // namespace linkharvest
