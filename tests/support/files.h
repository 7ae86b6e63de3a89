// Whole files read and written in one call, byte for byte, on every platform. Paths are the bytes
// the program itself sees: they go to the system's narrow calls unconverted (on Windows the test
// programs declare the UTF-8 code page as the program does, so names are UTF-8 there too).
#pragma once

#include <string>

namespace linkharvest {

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

// Makes the file at `path` hold exactly `data`, creating it or emptying it first.
void write_file(const std::string& path, const std::string& data);

}  // namespace linkharvest
