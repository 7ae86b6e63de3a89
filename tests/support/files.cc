/*
 * Moves whole files through binary streams, so that no platform translates line endings; a failed
 * write is not reported.
 */
#include "files.h"

#include <fstream>
#include <iterator>

namespace linkharvest {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace linkharvest
