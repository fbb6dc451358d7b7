#pragma once
// Whether this build runs under a sanitizer whose allocator stands in for the C library's: its
// memory is its own, and the C library's allocator calls (malloc_trim) must not be made beside it.

namespace velk::util {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizer_allocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool sanitizer_allocator = true;
#else
inline constexpr bool sanitizer_allocator = false;
#endif
#else
inline constexpr bool sanitizer_allocator = false;
#endif

}  // namespace velk::util
