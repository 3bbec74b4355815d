// Whether the instrumented demo replaces the global operator new: not under
// ThreadSanitizer, which owns it. The demo and its test must agree.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELK_DEMO_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELK_DEMO_SANITIZER_ALLOCATOR 1
#endif
