/*
 * Lets mkdtemp turn the six X's into a unique tail and create the directory; a failure leaves the
 * path empty. Removal ignores errors, since a destructor must not throw.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace linkharvest {

TempDir::TempDir(const std::string& prefix) {
  std::error_code ignored;
  const std::string tmpl = (std::filesystem::temp_directory_path(ignored) / prefix).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.insert(name.end(), {'X', 'X', 'X', 'X', 'X', 'X', '\0'});
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace linkharvest
