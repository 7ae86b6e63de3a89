// Whether the code that includes this is built with AddressSanitizer or ThreadSanitizer, whose
// runtime has its own allocator and shadow memory, reads /proc, and handles the signals of
// program errors itself. Each test program is built with the same flags as the program it runs;
// the invariant checks of concurrent code run in such builds (harvest/checks.h).
#pragma once

namespace linkharvest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer alone, which keeps one table of descriptors for the whole process: descriptor
// numbers that threads with tables of their own reuse look to it like one file shared without
// synchronisation, and its report of them fails its own checks.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace linkharvest
