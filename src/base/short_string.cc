/*
 * Fills bounded strings through append(), which clips to the room left, so the length always fits
 * its one byte; searches and deletions run on views and convert between 0-based offsets and
 * 1-based positions.
 */
#include "base/short_string.h"

#include <algorithm>
#include <cstring>

namespace linkharvest {

void ShortString::assign(std::string_view s) {
  len_ = 0;
  append(s);
}

void ShortString::append(std::string_view s) {
  const std::size_t n = std::min<std::size_t>(s.size(), kCapacity - len_);
  std::memcpy(bytes_ + len_, s.data(), n);
  len_ = static_cast<std::uint8_t>(len_ + n);
}

ShortString from_c_string(const char* z) {
  std::size_t n = 0;
  while (n < ShortString::kCapacity && z[n] != '\0') ++n;
  return ShortString(std::string_view(z, n));
}

ShortString upcase(const ShortString& s) {
  ShortString r;
  for (char c : s.view()) r.append(upcase(c));
  return r;
}

int pos(const ShortString& needle, const ShortString& text) {
  if (needle.empty()) return 0;
  const std::size_t at = text.view().find(needle.view());
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int pos(char c, const ShortString& text) {
  const std::size_t at = text.view().find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

void delete_bytes(ShortString& s, int index, int count) {
  const int len = s.length();
  if (index < 1 || index > len || count <= 0) return;
  // Clipped so that the second substr() starts no later than the end: length 5, index 4, count 9
  // gives 2, and offset 5 yields an empty tail.
  count = std::min(count, len - index + 1);
  const std::string_view v = s.view();
  // Built apart because v points into s, whose bytes must stay put until both pieces are copied.
  ShortString r(v.substr(0, index - 1));
  r.append(v.substr(index - 1 + count));
  s = r;
}

}  // namespace linkharvest
