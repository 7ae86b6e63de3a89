// The argument list that start-up builds, and the console rules that cut a raw command line into
// words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/short_string.h"

namespace linkharvest {

// Cuts a raw, NUL-terminated command line into words, the program's name first. Bytes 0x01-0x20
// separate words outside double quotes and belong to a word inside them; a double quote switches
// between outside and inside and adds nothing, except that two in a row add nothing and switch
// nothing; every other byte belongs to the word unchanged. The NUL ends the line, also inside
// quotes. Nothing past the NUL is read.
std::vector<std::string> split_command_line(const char* cmd_line);

// The process's argument list.
struct Arguments {
  std::int32_t argc = 0;          // the number of words, the program's own name included
  std::vector<std::string> argv;  // entry 0 the program's file, then the arguments
};
extern Arguments arguments;

// Builds `arguments` from what the platform delivers; main()'s parameters are passed on.
void setup_arguments(int argc, char** argv);

// Entry `index` of the argument list, cut to 255 bytes; empty when there is no such entry.
ShortString param_str(std::int32_t index);

}  // namespace linkharvest
