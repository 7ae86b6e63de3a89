// The free descriptors are counted by taking them: each new descriptor is the lowest free number,
// so holding `most` of them at once, or meeting EMFILE first, tells exactly how many the process
// could open beside those it has, whichever numbers its parent left open. Counting the open ones
// instead would need a listing of /proc (not everywhere) or a call per number up to the limit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_descriptors.h"
#include "platform/os_file.h"

namespace linkharvest {

int os_free_descriptors(int most) {
  constexpr int kMostCounted = 256;
  most = std::clamp(most, 0, kMostCounted);
  if (most == 0) return 0;
  int held[kMostCounted];
  int count = 0;
  // The current folder is the one being read, so it can be opened whenever the listing could.
  held[0] = open(".", O_RDONLY | O_CLOEXEC);
  if (held[0] < 0) {
    // Refused for another reason than the count: nothing is known, so nothing is held back.
    return errno == EMFILE || errno == ENFILE ? 0 : most;
  }
  count = 1;
  while (count < most) {
    const int fd = fcntl(held[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    held[count++] = fd;
  }
  for (int i = 0; i < count; ++i) close(held[i]);
  return count;
}

bool os_out_of_descriptors(int reason) {
  return reason == EMFILE || reason == ENFILE || reason == kErrorNotHere;
}

// os_descriptors_per_open() and os_own_descriptor_table() are beside the page's open, which
// chooses its route (os_file_posix.cc).

}  // namespace linkharvest
