#include "base/quote_name.h"

#include <cstdint>

namespace linkharvest {
namespace {

// The length of the UTF-8 sequence at the start of `s` that is text to show as it is, or 0.
std::size_t shown_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3Fu);
  }
  // Overlong forms, surrogates and values past the last code point are no UTF-8.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  // Controls that a terminal or an editor acts on.
  if (code <= 0x9F || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
      (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F || code == 0x061C) {
    return 0;
  }
  return length;
}

bool is_plain(unsigned char c) {
  return c >= 0x20 && c < 0x7F;
}

void append_escape(std::string& out, unsigned char c) {
  static const char kLetters[] = "abtnvfr";  // \a (7) up to \r (13)
  out += '\\';
  if (c >= 7 && c <= 13) {
    out += kLetters[c - 7];
    return;
  }
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string quote_name(std::string_view name) {
  // The double-quoted form, for a name whose only byte a single quote cannot hold is one.
  bool single_quote = false, double_quotable = true;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_plain(c)) {
      if (c == '\'') single_quote = true;
      if (c == '"' || c == '$' || c == '`' || c == '\\' || c == '!') double_quotable = false;
      ++i;
      continue;
    }
    const std::size_t n = shown_sequence(name.substr(i));
    if (n == 0) double_quotable = false;
    i += n != 0 ? n : 1;
  }
  std::string out;
  if (single_quote && double_quotable) {
    out += '"';
    out += name;
    out += '"';
    return out;
  }

  out += '\'';
  bool escaping = false;  // inside a $'...' part
  const auto plain_text = [&] {
    if (escaping) out += "''";  // ends the $'...' part and opens a quote again
    escaping = false;
  };
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_plain(c)) {
      plain_text();
      out += c == '\'' ? std::string_view("'\\''") : name.substr(i, 1);
      ++i;
      continue;
    }
    if (const std::size_t n = shown_sequence(name.substr(i))) {
      plain_text();
      out += name.substr(i, n);
      i += n;
      continue;
    }
    if (!escaping) out += "'$'";  // ends the quote and opens a $'...' part
    escaping = true;
    append_escape(out, c);
    ++i;
  }
  out += '\'';
  return out;
}

}  // namespace linkharvest
