// The bounded byte string that every string of the tool lives in.
#pragma once

#include <cstdint>
#include <string_view>

namespace linkharvest {

// A byte string of at most 255 bytes held inside the object: a length and room for 255 bytes.
// Positions are 1-based. Storing keeps the first 255 bytes of a value; appending keeps only as
// many bytes as still fit, so an append to a full string changes nothing.
class ShortString {
 public:
  static constexpr int kCapacity = 255;

  ShortString() = default;
  // Stores the first 255 bytes of `s`.
  explicit ShortString(std::string_view s) { assign(s); }

  int length() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const { return {bytes_, len_}; }
  const char* data() const { return bytes_; }
  // The byte at 1-based position `index`; `index` must lie in 1..length().
  char at(int index) const { return bytes_[index - 1]; }

  // Replaces the contents with the first 255 bytes of `s`.
  void assign(std::string_view s);
  // Appends the bytes of `s` that still fit.
  void append(std::string_view s);
  // Appends one byte unless the string is full.
  void append(char c) {
    if (len_ < kCapacity) bytes_[len_++] = c;
  }
  void clear() { len_ = 0; }
  // Sets the length to `n` (0..length()), dropping the bytes after it.
  void truncate(int n) { len_ = static_cast<std::uint8_t>(n); }

  friend bool operator==(const ShortString& a, const ShortString& b) {
    return a.view() == b.view();
  }

 private:
  std::uint8_t len_ = 0;        // number of bytes held, 0..255
  char bytes_[kCapacity] = {};  // the bytes; those past len_ carry no meaning
};

// Stores a zero-terminated byte string: the bytes before its NUL, cut to 255.
ShortString from_c_string(const char* z);

// A copy of `s` with a-z mapped to A-Z; every other byte, 0x80 and up included, unchanged.
ShortString upcase(const ShortString& s);
// Maps one byte as upcase() does.
inline char upcase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

// The 1-based position of the leftmost occurrence of `needle` in `text`, bytes compared exactly;
// 0 when `needle` is empty, longer than `text`, or absent.
int pos(const ShortString& needle, const ShortString& text);
// The 1-based position of the first `c` in `text`; 0 when absent.
int pos(char c, const ShortString& text);

// Removes min(count, length - index + 1) bytes from `index` on; changes nothing when `index` is
// below 1 or beyond the length, or when `count` is not positive.
void delete_bytes(ShortString& s, int index, int count);

}  // namespace linkharvest
