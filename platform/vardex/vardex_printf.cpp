// Bounds-checked formatted output. A %n directive is refused, as Annex K
// asks: a format that writes through an argument is never what a caller
// of these functions means.
#include "platform/vardex/vardex.h"

#include <cstdio>
#include <cstring>

namespace {

bool hasWriteBack(const char* fmt) {
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        // flags (with the C library's 'I'), width, precision and length
        // modifiers (with its 'Z'), then the conversion
        while (*p != '\0' && std::strchr("-+ #0123456789.*'IhlLqjzZt$", *p) != nullptr) {
            ++p;
        }
        if (*p == 'n') {
            return true;
        }
        if (*p == '\0') {
            break;
        }
    }
    return false;
}

bool usable(char* dest, rsize_t destSize, const char* fmt) {
    if (dest == nullptr || destSize == 0 || destSize > VARDEX_RSIZE_MAX) {
        return false;
    }
    if (fmt == nullptr || hasWriteBack(fmt)) {
        dest[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

int vsprintf_s(char* dest, rsize_t destSize, const char* fmt, va_list ap) {
    if (!usable(dest, destSize, fmt)) {
        return -1;
    }
    const int n = std::vsnprintf(dest, destSize, fmt, ap);
    if (n < 0 || static_cast<rsize_t>(n) >= destSize) {
        dest[0] = '\0';
        return -1;
    }
    return n;
}

int sprintf_s(char* dest, rsize_t destSize, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsprintf_s(dest, destSize, fmt, ap);
    va_end(ap);
    return n;
}

int vsnprintf_s(char* dest, rsize_t destSize, rsize_t count, const char* fmt, va_list ap) {
    if (!usable(dest, destSize, fmt)) {
        return -1;
    }
    const bool mayCut = count == static_cast<rsize_t>(VARDEX_TRUNCATE) || count < destSize;
    const rsize_t limit = count < destSize ? count : destSize - 1;
    const int n = std::vsnprintf(dest, limit + 1, fmt, ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    if (static_cast<rsize_t>(n) <= limit) {
        return n;
    }
    if (!mayCut) {
        // count promised room the buffer does not have: nothing is kept.
        dest[0] = '\0';
    }
    return -1;
}

int snprintf_s(char* dest, rsize_t destSize, rsize_t count, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf_s(dest, destSize, count, fmt, ap);
    va_end(ap);
    return n;
}
