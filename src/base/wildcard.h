// File-name patterns with the wildcards * and ?.
#pragma once

#include <string_view>

namespace linkharvest {

// True when `name` matches `pattern`: "*" stands for any run of bytes, the empty run included, "?"
// for any one byte, and ASCII letters compare regardless of case; every other byte must be equal.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace linkharvest
