// Whether this build runs under a sanitizer (GCC's and clang's ways of saying so): such a
// build has the sanitizer's allocator and per-thread state, and bigger stack frames.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELORIN_SANITIZED 1
#endif
#endif
#ifndef PELORIN_SANITIZED
#define PELORIN_SANITIZED 0
#endif
