#include "base/wildcard.h"

#include "base/short_string.h"

namespace linkharvest {

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: the latest "*" and where its run ends so far.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || upcase(pattern[p]) == upcase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace linkharvest
