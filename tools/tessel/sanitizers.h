// SPDX-License-Identifier: GPL-2.0-only
// Whether the code is built under a sanitizer, for the few places that
// must know: a worker's stack (instrumented frames are larger), and the
// tests' limits on address space (the sanitizers' shadow memory takes more
// than any limit a test could set). Each is 1 or 0:
//   TESSEL_UNDER_ASAN  AddressSanitizer
//   TESSEL_SANITIZED   AddressSanitizer, ThreadSanitizer or MemorySanitizer
//
// Locking: none.
#pragma once

#if defined(__has_feature)
#define TESSEL_HAS_FEATURE(x) __has_feature(x)
#else
#define TESSEL_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TESSEL_HAS_FEATURE(address_sanitizer)
#define TESSEL_UNDER_ASAN 1
#else
#define TESSEL_UNDER_ASAN 0
#endif

#if TESSEL_UNDER_ASAN || defined(__SANITIZE_THREAD__) || TESSEL_HAS_FEATURE(thread_sanitizer) || \
    TESSEL_HAS_FEATURE(memory_sanitizer)
#define TESSEL_SANITIZED 1
#else
#define TESSEL_SANITIZED 0
#endif
