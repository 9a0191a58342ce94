// Bounds-checked memory and string copies. A violated constraint never
// aborts: it returns a code and, where the destination is usable, leaves it
// empty (strings) or zeroed (memory), so a caller that ignores the code still
// never reads stale or unterminated data.
#include "platform/vardex/vardex.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool overlaps(const void* a, rsize_t aLen, const void* b, rsize_t bLen) {
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    return pa < pb + bLen && pb < pa + aLen;
}

bool usableDest(const void* dest, rsize_t destSize) {
    return dest != nullptr && destSize != 0 && destSize <= VARDEX_RSIZE_MAX;
}

// Length of s, looking at no more than maxLen characters.
rsize_t boundedLen(const char* s, rsize_t maxLen) {
    const void* nul = std::memchr(s, '\0', maxLen);
    return nul == nullptr ? maxLen : static_cast<rsize_t>(static_cast<const char*>(nul) - s);
}

errno_t failString(char* dest, rsize_t destSize, errno_t code) {
    if (usableDest(dest, destSize)) {
        dest[0] = '\0';
    }
    return code;
}

// Copies at most maxCopy characters of src to dest (which has room left
// bytes), always terminating. Shared by the cpy and cat forms.
errno_t copyBounded(char* dest, rsize_t destSize, char* at, rsize_t room, const char* src, rsize_t maxCopy) {
    const rsize_t len = boundedLen(src, maxCopy < room ? maxCopy : room);
    if (len >= room) {
        return failString(dest, destSize, ERANGE);
    }
    if (overlaps(at, len + 1, src, len)) {
        return failString(dest, destSize, EINVAL);
    }
    std::memcpy(at, src, len);
    at[len] = '\0';
    return 0;
}

}  // namespace

errno_t memcpy_s(void* dest, rsize_t destSize, const void* src, rsize_t count) {
    if (dest == nullptr || destSize > VARDEX_RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr || count > destSize || overlaps(dest, count, src, count)) {
        std::memset(dest, 0, destSize);
        return src == nullptr ? EINVAL : ERANGE;
    }
    std::memcpy(dest, src, count);
    return 0;
}

errno_t memmove_s(void* dest, rsize_t destSize, const void* src, rsize_t count) {
    if (dest == nullptr || destSize > VARDEX_RSIZE_MAX) {
        return EINVAL;
    }
    if (src == nullptr || count > destSize) {
        std::memset(dest, 0, destSize);
        return src == nullptr ? EINVAL : ERANGE;
    }
    std::memmove(dest, src, count);
    return 0;
}

errno_t memset_s(void* dest, rsize_t destSize, int ch, rsize_t count) {
    if (dest == nullptr || destSize > VARDEX_RSIZE_MAX) {
        return EINVAL;
    }
    const errno_t rc = count > destSize ? ERANGE : 0;
    std::memset(dest, ch, rc == 0 ? count : destSize);
    // The barrier tells the compiler the bytes are observed, so wiping a
    // buffer that is about to be freed is not dropped as a dead store.
    __asm__ __volatile__("" : : "r"(dest) : "memory");
    return rc;
}

errno_t strcpy_s(char* dest, rsize_t destSize, const char* src) {
    if (!usableDest(dest, destSize)) {
        return EINVAL;
    }
    if (src == nullptr) {
        return failString(dest, destSize, EINVAL);
    }
    return copyBounded(dest, destSize, dest, destSize, src, destSize);
}

errno_t strncpy_s(char* dest, rsize_t destSize, const char* src, rsize_t count) {
    if (!usableDest(dest, destSize)) {
        return EINVAL;
    }
    if (src == nullptr || count > VARDEX_RSIZE_MAX) {
        return failString(dest, destSize, EINVAL);
    }
    return copyBounded(dest, destSize, dest, destSize, src, count);
}

errno_t strcat_s(char* dest, rsize_t destSize, const char* src) {
    if (!usableDest(dest, destSize)) {
        return EINVAL;
    }
    if (src == nullptr) {
        return failString(dest, destSize, EINVAL);
    }
    const rsize_t used = boundedLen(dest, destSize);
    if (used == destSize) {
        return failString(dest, destSize, EINVAL);  // dest is not a terminated string
    }
    return copyBounded(dest, destSize, dest + used, destSize - used, src, destSize);
}

errno_t strncat_s(char* dest, rsize_t destSize, const char* src, rsize_t count) {
    if (!usableDest(dest, destSize)) {
        return EINVAL;
    }
    if (src == nullptr || count > VARDEX_RSIZE_MAX) {
        return failString(dest, destSize, EINVAL);
    }
    const rsize_t used = boundedLen(dest, destSize);
    if (used == destSize) {
        return failString(dest, destSize, EINVAL);
    }
    return copyBounded(dest, destSize, dest + used, destSize - used, src, count);
}
