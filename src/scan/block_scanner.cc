#include "scan/block_scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// The targets where the scan is compiled a second time for AVX2, chosen at run time by what the
// processor tells: x86-64 under GCC or Clang, other than Windows. Named once here for the five
// places that depend on it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define LH_SCAN_AVX2 1
#else
#define LH_SCAN_AVX2 0
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if LH_SCAN_AVX2
#include <immintrin.h>
#endif

// The vector helpers below are this file's own: how a target without a vector unit passes
// vectors between functions (which GCC warns of there) concerns no other code.
#pragma GCC diagnostic ignored "-Wpsabi"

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

static_assert(std::endian::native == std::endian::little, "bits() reads the lanes in this order");

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One bit for each byte of a comparison: bit i is set when byte i is. The vector unit of x86
// gathers them in one instruction; elsewhere they are gathered with two multiplications.
unsigned bits(Hits16 hits) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(hits)));
#else
  std::uint64_t half[2];
  std::memcpy(half, &hits, sizeof half);
  // Each byte is 0x00 or 0xFF: keep bit i of byte i, then sum the eight bytes into the top one.
  const auto gather = [](std::uint64_t h) {
    return static_cast<unsigned>(((h & 0x8040201008040201) * 0x0101010101010101) >> 56);
  };
  return gather(half[0]) | gather(half[1]) << 8;
#endif
}

// The bits of positions from..15 (0..16).
unsigned from_bit(int from) {
  return 0xFFFFu << from & 0xFFFFu;
}

// One bit for each of the 64 bytes at `p` that is `c`, sixteen at a time.
std::uint64_t bits64_by16(const char* p, char c) {
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    m |= static_cast<std::uint64_t>(bits(load16(p + std::ptrdiff_t{16} * k) == c)) << (16 * k);
  }
  return m;
}

// The bits below bit `n` (0..64).
std::uint64_t below(int n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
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
    const unsigned hits = bits(load16(from) == c);
    if (hits != 0) {
      const char* at = from + std::countr_zero(hits);
      return at < to ? at : nullptr;
    }
  }
  if (from >= to) return nullptr;
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(to - from)));
}

// The text of the tag open just before `at`, or nullptr when the scanner is outside a tag there,
// given that it is outside one at `known` (<= at): after the last ">" in [known, at) the scanner
// is outside, and the first "<" after that opens the tag. Looks back 64 bytes at once, then
// sixteen at a time.
template <typename Vectors>
[[gnu::always_inline]] inline const char* tag_open_before(const Run& run, const char* known,
                                                          const char* at) {
  const char* lt = nullptr;  // the first "<" after the last ">", as far back as looked
  const char* to = at;
  if (at - run.begin >= 64) {
    // Mostly the last ">" lies within the 64 bytes before: one look settles it.
    const char* from = at - 64;
    const std::uint64_t in_range = from < known ? ~below(static_cast<int>(known - from)) : ~0ull;
    const std::uint64_t gt = Vectors::bits64(from, '>') & in_range;
    std::uint64_t opens = Vectors::bits64(from, '<') & in_range;
    if (gt != 0) opens &= ~below(static_cast<int>(std::bit_width(gt)));
    if (opens != 0) lt = from + std::countr_zero(opens);
    if (gt != 0 || from <= known) return lt != nullptr ? lt + 1 : nullptr;
    to = from;
  }
  while (to - known >= 16 || (to > known && to - run.begin >= 16)) {
    const char* from = to - 16;
    const Bytes16 v = load16(from);
    const unsigned in_range = from < known ? from_bit(static_cast<int>(known - from)) : 0xFFFFu;
    const unsigned gt = bits(v == '>') & in_range;
    unsigned opens = bits(v == '<') & in_range;
    if (gt != 0) {
      opens &= from_bit(static_cast<int>(std::bit_width(gt)));  // those after the last ">"
      if (opens != 0) lt = from + std::countr_zero(opens);
      return lt != nullptr ? lt + 1 : nullptr;
    }
    if (opens != 0) lt = from + std::countr_zero(opens);
    to = from;
  }
  while (to > known) {
    const char c = *--to;
    if (c == '>') break;
    if (c == '<') lt = to;
  }
  return lt != nullptr ? lt + 1 : nullptr;
}

// What follows a marker's quote within its tag.
struct AfterMarker {
  const char* gt;     // the ">" that ends the tag, or nullptr when the run ends first
  const char* quote;  // the first double quote before it, or nullptr
  const char* byte;   // the first `b` before that quote, or nullptr
};

// Looks from `from` on for the tag's ">", the first double quote before it, and the first `b`
// before that quote (b may be 0 when not wanted).
template <typename Vectors>
[[gnu::always_inline]] inline AfterMarker after_marker(const Run& run, const char* from, char b) {
  AfterMarker r{nullptr, nullptr, nullptr};
  if (run.end - from >= 64) {
    // Mostly the tag ends within 64 bytes: one look settles it.
    const std::uint64_t gt = Vectors::bits64(from, '>');
    if (gt != 0) {
      const std::uint64_t before_gt = below(std::countr_zero(gt));
      const std::uint64_t quotes = Vectors::bits64(from, '"') & before_gt;
      if (quotes != 0) {
        r.quote = from + std::countr_zero(quotes);
        if (b != 0) {
          const std::uint64_t bs = Vectors::bits64(from, b) & below(std::countr_zero(quotes));
          if (bs != 0) r.byte = from + std::countr_zero(bs);
        }
      }
      r.gt = from + std::countr_zero(gt);
      return r;
    }
  }
  const char* p = from;
  for (; run.end - p >= 16; p += 16) {
    const Bytes16 v = load16(p);
    const unsigned gt = bits(v == '>');
    const unsigned before_gt = gt != 0 ? (gt & (0u - gt)) - 1 : 0xFFFFu;
    if (r.quote == nullptr) {
      const unsigned quotes = bits(v == '"') & before_gt;
      if (b != 0 && r.byte == nullptr) {
        const unsigned bs = bits(v == b) & before_gt;
        if (bs != 0 && (quotes == 0 || std::countr_zero(bs) < std::countr_zero(quotes))) {
          r.byte = p + std::countr_zero(bs);
        }
      }
      if (quotes != 0) r.quote = p + std::countr_zero(quotes);
    }
    if (gt != 0) {
      r.gt = p + std::countr_zero(gt);
      return r;
    }
  }
  for (; p != run.end; ++p) {
    if (*p == '>') {
      r.gt = p;
      return r;
    }
    if (r.quote == nullptr) {
      if (*p == '"') {
        r.quote = p;
      } else if (b != 0 && r.byte == nullptr && *p == b) {
        r.byte = p;
      }
    }
  }
  return r;
}

// The first F=" (F in either case) whose F lies in [from, end), by the position of its "=";
// nullptr when there is none.
const char* next_f_quote(const char* from, const char* end) {
  // 64 bytes at a time while the quote after the last of them is still within the run.
  const auto hits = [](const char* p) {
    return ((load16(p) | 0x20) == 'f') & (load16(p + 1) == '=') & (load16(p + 2) == '"');
  };
  for (; end - from >= 66; from += 64) {
    const Hits16 h0 = hits(from), h1 = hits(from + 16), h2 = hits(from + 32), h3 = hits(from + 48);
    if (bits(h0 | h1 | h2 | h3) == 0) continue;
    const std::uint64_t at = bits(h0) | static_cast<std::uint64_t>(bits(h1)) << 16 |
                             static_cast<std::uint64_t>(bits(h2)) << 32 |
                             static_cast<std::uint64_t>(bits(h3)) << 48;
    return from + std::countr_zero(at) + 1;
  }
  for (; end - from >= 3; ++from) {
    if ((from[0] | 0x20) == 'f' && from[1] == '=' && from[2] == '"') return from + 1;
  }
  return nullptr;
}

#if LH_SCAN_AVX2
// The same search 64 bytes at a time in two 32-byte halves, for processors with AVX2.
using Bytes32 = char __attribute__((vector_size(32)));

__attribute__((target("avx2"))) std::uint32_t f_quote_hits_avx2(const char* p) {
  Bytes32 v0, v1, v2;
  std::memcpy(&v0, p, sizeof v0);
  std::memcpy(&v1, p + 1, sizeof v1);
  std::memcpy(&v2, p + 2, sizeof v2);
  const auto h = ((v0 | 0x20) == 'f') & (v1 == '=') & (v2 == '"');
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(h)));
}

__attribute__((target("avx2"))) const char* next_f_quote_avx2(const char* from, const char* end) {
  for (; end - from >= 66; from += 64) {
    const std::uint64_t at =
        f_quote_hits_avx2(from) | static_cast<std::uint64_t>(f_quote_hits_avx2(from + 32)) << 32;
    if (at != 0) return from + std::countr_zero(at) + 1;
  }
  return next_f_quote(from, end);
}

#endif

// How the scan looks at 64 bytes at once: with the sixteen-byte vectors of every target, or with
// AVX2's 32-byte ones. Both give the same bits; the scan is the same code over either.
struct Portable {
  static std::uint64_t bits64(const char* p, char c) { return bits64_by16(p, c); }
  static const char* next_marker_quote(const char* from, const char* end) {
    return next_f_quote(from, end);
  }
};

#if LH_SCAN_AVX2
// Compiled for AVX2, and so inlined only into the scan that is compiled for it (scan_avx2 below),
// which runs where the processor has it.
struct Avx2 {
  __attribute__((target("avx2"))) static std::uint64_t bits64(const char* p, char c) {
    Bytes32 v0, v1;
    std::memcpy(&v0, p, sizeof v0);
    std::memcpy(&v1, p + 32, sizeof v1);
    const auto half = [](Bytes32 v) __attribute__((target("avx2"))) {
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(v)));
    };
    return half(v0 == c) | static_cast<std::uint64_t>(half(v1 == c)) << 32;
  }
  __attribute__((target("avx2"))) static const char* next_marker_quote(const char* from,
                                                                       const char* end) {
    return next_f_quote_avx2(from, end);
  }
};
#endif

bool has_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The one byte a value must hold to pass a mask of that one byte, which is no letter (upper-casing
// does not touch it); 0 for any other mask.
char single_byte(const ShortString& maska) {
  return maska.length() == 1 && !has_letter(maska.view()) && maska.at(1) != '\0' ? maska.at(1)
                                                                                 : '\0';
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

}  // namespace

bool link_value(std::string_view text, const ShortString& maska, std::string_view* value) {
  const char* t = text.data();
  const char* end = t + std::min<std::size_t>(text.size(), ShortString::kCapacity);
  const Run run{t, end};
  if (end - t < static_cast<std::ptrdiff_t>(kMarkerLength)) return false;
  // Each "=" with four bytes before it and one after it, from the left: the first that completes
  // the marker is the leftmost marker.
  for (const char* eq = t + 4; eq + 1 < end; ++eq) {
    eq = find(run, eq, end - 1, '=');
    if (eq == nullptr) return false;
    if (eq[1] != '"' || !is_href(eq - 4)) continue;
    const char* from = eq + 2;
    const char* quote = find(run, from, end, '"');
    if (quote == nullptr) return false;
    *value = std::string_view(from, static_cast<std::size_t>(quote - from));
    return passes(run, *value, maska);
  }
  return false;
}

bool state_before(std::string_view before, bool reaches_page_start, ScannerState* s) {
  const std::size_t gt = before.rfind('>');
  if (gt == std::string_view::npos && !reaches_page_start) return false;
  const std::string_view after = before.substr(gt == std::string_view::npos ? 0 : gt + 1);
  const std::size_t lt = after.find('<');
  *s = ScannerState{};
  if (lt != std::string_view::npos) {
    // The first "<" after it opens a tag that is still open; a later "<" is part of its text.
    s->zapis = true;
    s->retezec.append(after.substr(lt + 1));
  }
  return true;
}

namespace {

// scan_block_to() over the vectors of `Vectors`.
template <typename Vectors>
[[gnu::always_inline]] inline void scan(ScannerState& s, const ShortString& maska,
                                        const char* bytes, std::size_t n, LinkSink& sink) {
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
    if (link_value(s.retezec.view(), maska, &value)) sink.take(value);
    s.retezec.clear();
    s.zapis = false;
    p = gt + 1;
  }

  // Only a tag with a marker can give a value, so the scan goes from marker to marker, and looks
  // back from each to learn whether it lies in a tag. The bytes before `known` have been scanned,
  // and the scanner is outside a tag there.
  const char one_byte = single_byte(maska);
  const char* known = p;
  const char* tag = nullptr;  // once the run is scanned: the text of the tag open at its end
  // A marker starts after `known` (a marker at `known` is outside a tag), so its F at known + 4
  // or later.
  const auto f_after = [end](const char* k) { return end - k > 4 ? k + 4 : end; };
  for (const char* from = f_after(known); from < end;) {
    const char* eq = Vectors::next_marker_quote(from, end);
    if (eq == nullptr) break;
    const char* marker = eq - 4;
    from = eq;
    if (!is_href(marker)) continue;
    const char* text = tag_open_before<Vectors>(run, known, marker);
    if (text == nullptr) {
      known = marker;
      continue;
    }
    // The tag's leftmost marker, since an earlier one would have settled the tag already.
    const AfterMarker after = after_marker<Vectors>(run, eq + 2, one_byte);
    if (after.gt == nullptr) {
      tag = text;  // the tag goes on past the run
      known = end;
      break;
    }
    // The marker and the value's closing quote must lie within the tag text's first 255 bytes.
    if (static_cast<std::size_t>(marker - text) <= kLastMarkerStart && after.quote != nullptr &&
        after.quote - text < ShortString::kCapacity) {
      value = std::string_view(eq + 2, static_cast<std::size_t>(after.quote - (eq + 2)));
      if (one_byte != '\0' ? after.byte != nullptr : passes(run, value, maska)) {
        sink.take(value);
      }
    }
    known = after.gt + 1;
    from = f_after(known);
  }
  if (known != end) tag = tag_open_before<Vectors>(run, known, end);
  if (tag != nullptr) {
    // The tag goes on past the run: keep what still fits of its text.
    s.zapis = true;
    s.retezec.append(std::string_view(tag, static_cast<std::size_t>(end - tag)));
  }
}

void scan_portable(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                   LinkSink& sink) {
  scan<Portable>(s, maska, bytes, n, sink);
}

#if LH_SCAN_AVX2
__attribute__((target("avx2"))) void scan_avx2(ScannerState& s, const ShortString& maska,
                                               const char* bytes, std::size_t n, LinkSink& sink) {
  scan<Avx2>(s, maska, bytes, n, sink);
}
#endif

}  // namespace

void scan_block_to(ScannerState& s, const ShortString& maska, const char* bytes, std::size_t n,
                   LinkSink& sink) {
#if LH_SCAN_AVX2
  // Chosen once, at the first call, by what the processor tells.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    scan_avx2(s, maska, bytes, n, sink);
    return;
  }
#endif
  scan_portable(s, maska, bytes, n, sink);
}

void scan_block_portable_to(ScannerState& s, const ShortString& maska, const char* bytes,
                            std::size_t n, LinkSink& sink) {
  scan_portable(s, maska, bytes, n, sink);
}

}  // namespace linkharvest
