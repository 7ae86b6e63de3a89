// Checks of the invariants that concurrent code states, run where bugs are hunted: in builds with
// a sanitizer (the asan and tsan stages, whose optimised builds define NDEBUG) and in builds
// without NDEBUG. Elsewhere they cost nothing: the condition is not evaluated.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/sanitizer.h"

namespace linkharvest {

#ifdef NDEBUG
inline constexpr bool kCheckInvariants = kSanitized;
#else
inline constexpr bool kCheckInvariants = true;
#endif

// Ends the process with a message naming `invariant` when it does not hold.
inline void invariant_broken(const char* invariant) {
  std::fprintf(stderr, "linkharvest: invariant broken: %s\n", invariant);
  std::abort();
}

// Checks `holds()` where kCheckInvariants is set; `invariant` says what should hold.
template <typename Holds>
inline void check_invariant(const Holds& holds, const char* invariant) {
  if constexpr (kCheckInvariants) {
    if (!holds()) invariant_broken(invariant);
  }
}

}  // namespace linkharvest
