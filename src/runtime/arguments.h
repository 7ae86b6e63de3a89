// The argument list that start-up builds from what the platform delivers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/short_string.h"

namespace linkharvest {

// The process's argument list.
struct Arguments {
  std::int32_t argc = 0;          // the number of words, the program's own name included
  std::vector<std::string> argv;  // entry 0 the program's file, then the arguments
};
// Global: the process's own list, built once by main() before anything reads it.
extern Arguments arguments;

// Builds `arguments` from what the platform delivers; main()'s parameters are passed on.
void setup_arguments(int argc, char** argv);

// Entry `index` of the argument list, cut to 255 bytes; empty when there is no such entry.
ShortString param_str(std::int32_t index);

}  // namespace linkharvest
