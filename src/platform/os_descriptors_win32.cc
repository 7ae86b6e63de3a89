// Windows sets no small limit on the handles of a process.
#include <algorithm>

#include "platform/os_descriptors.h"

namespace linkharvest {

int os_free_descriptors(int most) {
  return std::max(most, 0);
}

int os_descriptors_per_open() {
  return 1;
}

}  // namespace linkharvest
