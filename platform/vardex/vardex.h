// Bounds-checked C library functions with C11 Annex K results: 0 on
// success, a non-zero errno_t when an argument is NULL or the destination
// is too small. They never abort; on failure the destination string is
// emptied where Annex K says so. memset_s is never optimised away.
#pragma once

#include <cstdarg>
#include <cstddef>

using errno_t = int;
using rsize_t = size_t;

inline constexpr rsize_t VARDEX_RSIZE_MAX = static_cast<rsize_t>(-1) >> 1;
inline constexpr int VARDEX_TRUNCATE = -1;  // count for vsnprintf_s: cut, don't fail

extern "C++" {
errno_t memcpy_s(void* dest, rsize_t destSize, const void* src, rsize_t count);
errno_t memmove_s(void* dest, rsize_t destSize, const void* src, rsize_t count);
errno_t memset_s(void* dest, rsize_t destSize, int ch, rsize_t count);
errno_t strcpy_s(char* dest, rsize_t destSize, const char* src);
errno_t strncpy_s(char* dest, rsize_t destSize, const char* src, rsize_t count);
errno_t strcat_s(char* dest, rsize_t destSize, const char* src);
errno_t strncat_s(char* dest, rsize_t destSize, const char* src, rsize_t count);
// Number of characters written, -1 on failure (dest emptied).
int sprintf_s(char* dest, rsize_t destSize, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* dest, rsize_t destSize, const char* fmt, va_list ap);
// Writes at most count characters (count < destSize) plus a NUL. Returns
// the number written, or -1 when the text had to be cut or on failure (the
// cut text is kept, NUL-terminated). count VARDEX_TRUNCATE means destSize-1.
int snprintf_s(char* dest, rsize_t destSize, rsize_t count, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char* dest, rsize_t destSize, rsize_t count, const char* fmt, va_list ap);
// As sscanf, but every %s, %c and %[ conversion takes a buffer size
// (rsize_t) after its pointer. Returns the number of fields assigned, -1
// (EOF) on input failure or a bad argument.
int sscanf_s(const char* buffer, const char* fmt, ...);
}
