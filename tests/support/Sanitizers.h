#pragma once
// Whether this test program is built under a sanitizer: memory figures of a
// daemon built the same way then measure the checker as much as the daemon.
// g++ says so with a macro, clang++ through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VLM_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VLM_UNDER_ADDRESS_SANITIZER
#define VLM_UNDER_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VLM_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLM_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef VLM_UNDER_THREAD_SANITIZER
#define VLM_UNDER_THREAD_SANITIZER 0
#endif

#define VLM_UNDER_SANITIZER (VLM_UNDER_ADDRESS_SANITIZER || VLM_UNDER_THREAD_SANITIZER)

inline constexpr bool kUnderAddressSanitizer = VLM_UNDER_ADDRESS_SANITIZER;
inline constexpr bool kUnderThreadSanitizer = VLM_UNDER_THREAD_SANITIZER;
