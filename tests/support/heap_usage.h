// Bytes the process holds on its heap, for tests and benchmarks of memory
// growth: the sanitizer's allocator when one runs, else glibc's.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator statistics (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}
