#include "extraction/block_scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace linkharvest {
namespace {

constexpr std::size_t kMarkerLength = 6;                                          // HREF="
constexpr std::size_t kLastMarkerStart = ShortString::kCapacity - kMarkerLength;  // 0-based

// Sixteen bytes compared at once. The compiler's vector extension maps this onto the machine's
// vector unit where it has one (SSE2, NEON) and onto plain integer code where it has none, so the
// fast paths below are the same code on every target.
using Bytes16 = char __attribute__((vector_size(16)));
// A comparison's result: each byte 0 or -1.
using Hits16 = signed char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The index (0..15) of the first byte of `hits` that is set, or 16 when none is.
int first_hit(Hits16 hits) {
  std::uint64_t half[2];
  std::memcpy(half, &hits, sizeof half);
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  for (int i = 0; i < 2; ++i) {
    if (half[i] != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(half[i])
                                                                 : std::countl_zero(half[i]);
      return 8 * i + bit / 8;
    }
  }
  return 16;
}

// The index (0..15) of the last byte of `hits` that is set, or -1 when none is.
int last_hit(Hits16 hits) {
  std::uint64_t half[2];
  std::memcpy(half, &hits, sizeof half);
  for (int i = 1; i >= 0; --i) {
    if (half[i] != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countl_zero(half[i])
                                                                 : std::countr_zero(half[i]);
      return 8 * i + 7 - bit / 8;
    }
  }
  return -1;
}

// Whether the four bytes at `p` read HREF with each letter in either case. A byte b has
// b | 0x20 == 'h' only for 'H' and 'h', and so for the other three letters.
bool is_href(const char* p) {
  return (p[0] | 0x20) == 'h' && (p[1] | 0x20) == 'r' && (p[2] | 0x20) == 'e' &&
         (p[3] | 0x20) == 'f';
}

// The bytes a search may read: it may look at bytes of the run beyond the range it is asked about,
// never at bytes outside the run.
struct Run {
  const char* begin;
  const char* end;
};

// The first `c` in [from, to), or nullptr. The byte looked for is mostly near: sixteen bytes at a
// time, a few times, before memchr takes the rest.
const char* find(const Run& run, const char* from, const char* to, char c) {
  for (int step = 0; step < 4 && from < to && run.end - from >= 16; ++step, from += 16) {
    const int at = first_hit(load16(from) == c);
    if (at < 16) return at < to - from ? from + at : nullptr;
  }
  if (from >= to) return nullptr;
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(to - from)));
}

// The last `c` in [from, to), or nullptr.
const char* find_last(const Run& run, const char* from, const char* to, char c) {
  for (; from < to && to - run.begin >= 16; to -= 16) {
    const int at = last_hit(load16(to - 16) == c);
    if (at >= 0) return at >= from - (to - 16) ? to - 16 + at : nullptr;
  }
  while (to > from) {
    if (*--to == c) return to;
  }
  return nullptr;
}

// The first F=" (F in either case) whose F lies in [from, end), by the position of its "=";
// nullptr when there is none.
const char* next_f_quote(const char* from, const char* end) {
  // 64 bytes at a time while the quote after the last of them is still within the run; a window
  // with a hit is looked at again sixteen bytes at a time.
  const auto hits = [](const char* p) {
    return ((load16(p) | 0x20) == 'f') & (load16(p + 1) == '=') & (load16(p + 2) == '"');
  };
  for (; end - from >= 66; from += 64) {
    const Hits16 h0 = hits(from), h1 = hits(from + 16), h2 = hits(from + 32), h3 = hits(from + 48);
    if (first_hit(h0 | h1 | h2 | h3) == 16) continue;
    const Hits16 h[4] = {h0, h1, h2, h3};
    for (int k = 0; k < 4; ++k) {
      const int at = first_hit(h[k]);
      if (at < 16) return from + 16 * k + at + 1;
    }
  }
  for (; end - from >= 3; ++from) {
    if ((from[0] | 0x20) == 'f' && from[1] == '=' && from[2] == '"') return from + 1;
  }
  return nullptr;
}

bool has_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether the value, upper-cased, contains `maska` (upper case, not empty).
bool passes(const Run& run, std::string_view value, const ShortString& maska) {
  const std::string_view m = maska.view();
  if (m.size() > value.size()) return false;
  if (m.size() == 1 && !has_letter(m)) {
    return find(run, value.data(), value.data() + value.size(), m[0]) != nullptr;
  }
  if (!has_letter(m)) {
    // Upper-casing changes only a-z, which a mask without letters matches in neither case.
    return value.find(m) != std::string_view::npos;
  }
  char upper[ShortString::kCapacity];
  for (std::size_t i = 0; i < value.size(); ++i) upper[i] = upcase(value[i]);
  return std::string_view(upper, value.size()).find(m) != std::string_view::npos;
}

// The value after a marker at `marker`, in tag text that ends at `limit` (its end or its 255th
// byte), when its closing quote lies before `limit` and it passes the mask.
bool value_after(const Run& run, const char* marker, const char* limit, const ShortString& maska,
                 std::string_view* value) {
  const char* from = marker + kMarkerLength;
  const char* quote = find(run, from, limit, '"');
  if (quote == nullptr) return false;
  *value = std::string_view(from, static_cast<std::size_t>(quote - from));
  return passes(run, *value, maska);
}

}  // namespace

bool link_value(std::string_view text, const ShortString& maska, std::string_view* value) {
  const char* t = text.data();
  const char* end = t + std::min<std::size_t>(text.size(), ShortString::kCapacity);
  const Run run{t, end};
  // Each "=" with four bytes before it and one after it, from the left: the first that completes
  // the marker is the leftmost marker.
  for (const char* eq = t + 4; eq + 1 < end; ++eq) {
    eq = find(run, eq, end - 1, '=');
    if (eq == nullptr) return false;
    if (eq[1] == '"' && is_href(eq - 4)) return value_after(run, eq - 4, end, maska, value);
  }
  return false;
}

void scan_block_to(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                   LinkSink sink) {
  const char* p = bytes;
  const char* const end = bytes + n;
  const Run run{bytes, end};
  std::string_view value;
  if (s.zapis) {
    // A tag that began in an earlier run: its text is completed in retezec, up to its ">".
    const char* gt = find(run, p, end, '>');
    if (gt == nullptr) {
      s.retezec.append(std::string_view(p, n));
      return;
    }
    s.retezec.append(std::string_view(p, static_cast<std::size_t>(gt - p)));
    if (link_value(s.retezec.view(), maska, &value)) sink.emit(sink.context, value);
    s.retezec.clear();
    s.zapis = false;
    p = gt + 1;
  }

  // Only a tag with a marker can give a value, so the scan goes from marker to marker, and looks
  // back from each to learn whether it lies in a tag. The bytes before `known` have been scanned,
  // and the scanner is outside a tag there.
  const char* known = p;
  const char* tag = nullptr;  // once the run is scanned: the text of the tag open at its end
  // A marker starts at `known` or later, so its F at known + 3 or later.
  for (const char* from = known + 3; from < end;) {
    const char* eq = next_f_quote(from, end);
    if (eq == nullptr) break;
    const char* marker = eq - 4;
    from = eq;
    if (!is_href(marker)) continue;
    // After the last ">" before the marker the scanner is outside a tag; the first "<" after it
    // opens the tag that holds the marker, if any.
    const char* gt_before = find_last(run, known, marker, '>');
    const char* lt = find(run, gt_before != nullptr ? gt_before + 1 : known, marker, '<');
    if (lt == nullptr) {
      known = marker;
      continue;
    }
    // The tag's leftmost marker, since an earlier one would have settled the tag already.
    const char* text = lt + 1;
    const char* gt = find(run, eq + 2, end, '>');
    if (gt == nullptr) {
      tag = text;  // the tag goes on past the run
      known = end;
      break;
    }
    if (static_cast<std::size_t>(marker - text) <= kLastMarkerStart) {
      const char* limit = std::min(gt, text + ShortString::kCapacity);
      if (value_after(run, marker, limit, maska, &value)) sink.emit(sink.context, value);
    }
    known = gt + 1;
    from = known + 3;
  }
  if (known != end || tag == nullptr) {
    const char* gt_before = find_last(run, known, end, '>');
    const char* lt = find(run, gt_before != nullptr ? gt_before + 1 : known, end, '<');
    tag = lt != nullptr ? lt + 1 : nullptr;
  }
  if (tag != nullptr) {
    // The tag goes on past the run: keep what still fits of its text.
    s.zapis = true;
    s.retezec.append(std::string_view(tag, static_cast<std::size_t>(end - tag)));
  }
}

}  // namespace linkharvest
