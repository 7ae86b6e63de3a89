// Windows sets no small limit on the handles of a process.
#include <windows.h>

#include <algorithm>

#include "platform/os_descriptors.h"

namespace linkharvest {

int os_free_descriptors(int most) {
  return std::max(most, 0);
}

int os_descriptors_per_open() {
  return 1;
}

bool os_out_of_descriptors(int reason) {
  return reason == ERROR_TOO_MANY_OPEN_FILES;
}

// A process's handles are all its threads' alike.
bool os_own_descriptor_table() {
  return false;
}

bool os_tables_of_their_own() {
  return false;
}

void os_drop_thread_files() {}

}  // namespace linkharvest
