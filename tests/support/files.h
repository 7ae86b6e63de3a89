// Whole files read and written in one call, byte for byte, on every platform.
#pragma once

#include <filesystem>
#include <string>

namespace linkharvest {

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Makes the file at `path` hold exactly `data`, creating it or emptying it first.
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace linkharvest
