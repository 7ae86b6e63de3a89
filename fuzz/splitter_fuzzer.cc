// Fuzzes the raw-command-line splitter. The input is copied to a heap buffer of exactly its size
// plus the terminating NUL, so that any read past the NUL is caught. The words must be made of
// the line's own bytes in their order, never hold a double quote, and, on a line without double
// quotes, be exactly its runs of bytes outside 0x01-0x20.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"

namespace linkharvest {
namespace {

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "splitter_fuzzer: %s\n", what);
    std::abort();
  }
}

bool is_blank(char c) {
  return c >= 0x01 && c <= 0x20;
}

// The runs of bytes outside 0x01-0x20.
std::vector<std::string> blank_separated(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

void fuzz(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> buffer(new char[size + 1]);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  buffer[size] = '\0';
  const std::vector<std::string> words = split_command_line(buffer.get());
  const std::string_view line(buffer.get());  // up to the first NUL

  std::size_t at = 0;  // how much of the line the words so far have used
  for (const std::string& word : words) {
    require(word.find('"') == std::string::npos, "a word holds a double quote");
    for (char c : word) {
      while (at < line.size() && line[at] != c) ++at;
      require(at < line.size(), "the words are not the line's bytes in their order");
      ++at;
    }
  }
  if (line.find('"') == std::string_view::npos) {
    require(words == blank_separated(line), "a line without quotes split otherwise than at blanks");
  }
}

}  // namespace
}  // namespace linkharvest

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  linkharvest::fuzz(data, size);
  return 0;
}
