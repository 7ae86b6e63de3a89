/*
 * Splits a NUL-terminated line into words in one forward pass; double quotes are dropped, and
 * blanks between them stay in the word.
 */
#include "base/command_line.h"

namespace linkharvest {
namespace {

bool is_blank(unsigned char c) {
  return c >= 0x01 && c <= 0x20;
}

}  // namespace

std::vector<std::string> split_command_line(const char* cmd_line) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const unsigned char*>(cmd_line);
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return words;
    std::string word;
    bool quoted = false;
    // The NUL ends even an open quote: "a b without its closing quote gives the word a b.
    while (*p != '\0' && (quoted || !is_blank(*p))) {
      if (*p == '"') {
        if (p[1] == '"') {
          p += 2;  // a doubled quote adds nothing and keeps the quote state
          continue;
        }
        quoted = !quoted;
      } else {
        word.push_back(static_cast<char>(*p));
      }
      ++p;
    }
    // A word may be empty: a lone "" yields one.
    words.push_back(std::move(word));
  }
}

}  // namespace linkharvest
