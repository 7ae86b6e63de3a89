// A short copy for the stores of the output's lines, whose lengths are known only at run time.
#pragma once

#include <cstddef>
#include <cstring>

namespace linkharvest {

// Copies `n` bytes in fixed-size steps: 16 at a time and a last 16 that ends where the bytes do,
// or two overlapping halves of a shorter run. No byte outside either range is read or written.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace linkharvest
