// The console rules that cut a raw command line into words: a pure function over bytes.
#pragma once

#include <string>
#include <vector>

namespace linkharvest {

// Cuts a raw, NUL-terminated command line into words, the program's name first. Bytes 0x01-0x20
// separate words outside double quotes and belong to a word inside them; a double quote switches
// between outside and inside and adds nothing, except that two in a row add nothing and switch
// nothing; every other byte belongs to the word unchanged. The NUL ends the line, also inside
// quotes. Nothing past the NUL is read.
std::vector<std::string> split_command_line(const char* cmd_line);

}  // namespace linkharvest
