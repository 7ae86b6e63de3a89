// The tag scanner: turns the bytes of a page into the link values of its tags.
//
// A tag's text is the bytes between a "<" and the next ">", of which the first 255 are kept. At
// the ">" the text is searched, regardless of letter case, for the marker HREF=" ; the value is
// the bytes after it up to the next double quote, and it is accepted when its upper-cased form
// contains the (upper-case) mask. Nothing is decoded: the value's bytes are given as they stand.
#pragma once

#include "base/short_string.h"

namespace linkharvest {

// The attribute marker: HREF= and a double quote.
inline const ShortString kMarker{"HREF=\""};

// The scanner's state within one page.
struct ScannerState {
  bool zapis = false;   // inside a tag: after a "<" and before the ">" that ends it
  ShortString retezec;  // the tag's text so far (its first 255 bytes); empty outside a tag
};

// The tag-end step: cuts `retezec` in place down to the value that follows its leftmost marker and
// returns true when that value, upper-cased, contains `maska`. Returns false, with `retezec` in an
// unspecified state, when there is no marker or no closing quote among its bytes.
bool tag_end(ShortString& retezec, const ShortString& maska);

// The per-byte step: feeds `znak` to the scanner, calling emit(value) for each accepted value
// when its tag closes. `maska` is 1 to 255 bytes, none of them in a-z.
template <typename Emit>
void scan_byte(ScannerState& s, const ShortString& maska, char znak, Emit&& emit) {
  if (!s.zapis) {
    // Outside a tag only "<" means anything, and it is not part of the tag's text.
    if (znak == '<') s.zapis = true;
  } else if (znak == '>') {
    s.zapis = false;
    if (tag_end(s.retezec, maska)) emit(static_cast<const ShortString&>(s.retezec));
    s.retezec.clear();
  } else {
    // Every other byte, "<" included, is tag text; past 255 bytes it is dropped.
    s.retezec.append(znak);
  }
}

}  // namespace linkharvest
