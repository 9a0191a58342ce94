// String-file buffer: formatted and binary appends into a memory buffer
// that grows in 256-byte steps, or into a file.
#include "zel/strfile.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr uint32_t kDefaultSize = 1024;
constexpr uint32_t kGrowStep = 256;
constexpr size_t kPathSize = 261;

char* MemBuffer(const QEB_STRFILE* sf) {
    return static_cast<char*>(sf->target);
}

// Bytes the memory buffer is known to hold. A taken-over string has
// capacity 0 and holds at least its text and the NUL.
size_t KnownSize(const QEB_STRFILE* sf) {
    if (sf->target == nullptr) {
        return 0;
    }
    return sf->capacity != 0 ? sf->capacity : static_cast<size_t>(sf->length) + 1;
}

// Grows the buffer in whole steps until `need` more characters and a NUL fit
// after the current text. Leaves the record as it was when that fails.
bool Grow(QEB_STRFILE* sf, size_t need) {
    const uint64_t known = KnownSize(sf);
    const uint64_t wanted = static_cast<uint64_t>(sf->length) + need + 1;
    const uint64_t steps = wanted > known ? (wanted - known + kGrowStep - 1) / kGrowStep : 1;
    const uint64_t size = known + steps * kGrowStep;
    if (size > UINT32_MAX) {
        return false;
    }
    void* grown = std::realloc(sf->target, static_cast<size_t>(size));
    if (grown == nullptr) {
        return false;
    }
    sf->target = grown;
    sf->capacity = static_cast<uint32_t>(size);
    return true;
}

// Formats straight into the free room; only a text that does not fit is
// formatted a second time, after the buffer has grown to hold it.
int MemPrintf(QEB_STRFILE* sf, const char* fmt, va_list ap) {
    const size_t known = KnownSize(sf);
    const size_t room = known > sf->length ? known - sf->length : 0;
    va_list attempt;
    va_copy(attempt, ap);
    int written = std::vsnprintf(room != 0 ? MemBuffer(sf) + sf->length : nullptr, room, fmt, attempt);
    va_end(attempt);
    if (written < 0) {
        return written;
    }
    if (static_cast<size_t>(written) >= room) {
        if (!Grow(sf, static_cast<size_t>(written))) {
            // A cut text may sit after the old end; the length keeps it out.
            if (room != 0) {
                MemBuffer(sf)[sf->length] = '\0';
            }
            return -1;
        }
        va_list retry;
        va_copy(retry, ap);
        written = std::vsnprintf(MemBuffer(sf) + sf->length, sf->capacity - sf->length, fmt, retry);
        va_end(retry);
        if (written < 0) {
            return written;
        }
    }
    sf->length += static_cast<uint32_t>(written);
    return written;
}

int FilePrintf(QEB_STRFILE* sf, const char* fmt, va_list ap) {
    const int written = std::vfprintf(static_cast<FILE*>(sf->target), fmt, ap);
    if (written > 0) {
        sf->length += static_cast<uint32_t>(written);
    }
    return written;
}

QEB_STRFILE* NewRecord(uint32_t kind, void* target, uint32_t length, uint32_t capacity) {
    auto* sf = static_cast<QEB_STRFILE*>(std::calloc(1, sizeof(QEB_STRFILE)));
    if (sf != nullptr) {
        sf->kind = kind;
        sf->target = target;
        sf->length = length;
        sf->capacity = capacity;
    }
    return sf;
}

void WipeAndFree(QEB_STRFILE* sf) {
    if (sf->target != nullptr && sf->length != 0) {
        memset_s(sf->target, KnownSize(sf), 0, sf->length);
    }
    std::free(sf->target);
    sf->target = nullptr;
}

}  // namespace

QEB_STRFILE* QEB_STRFILEOpen(unsigned size) {
    const uint32_t capacity = size != 0 ? size : kDefaultSize;
    void* buffer = std::calloc(1, capacity);
    if (buffer == nullptr) {
        return nullptr;
    }
    QEB_STRFILE* sf = NewRecord(QEB_STRFILE_MEMORY, buffer, 0, capacity);
    if (sf == nullptr) {
        std::free(buffer);
    }
    return sf;
}

QEB_STRFILE* QEB_STRFILEOpenEx(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    if (length >= UINT32_MAX) {
        return nullptr;
    }
    return NewRecord(QEB_STRFILE_MEMORY, text, static_cast<uint32_t>(length), 0);
}

QEB_STRFILE* QEB_STRFILEFOpen(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    char normalised[kPathSize] = {};
    if (!DREM_PathCanonicalizeA(normalised, path)) {
        return nullptr;
    }
    FILE* file = DREM_Fopen(normalised, "wb");
    if (file == nullptr) {
        return nullptr;
    }
    QEB_STRFILE* sf = NewRecord(QEB_STRFILE_FILE, file, 0, 0);
    if (sf == nullptr) {
        DREM_Fclose(file);
    }
    return sf;
}

int QEB_STRFILEPrintf(QEB_STRFILE* sf, const char* fmt, ...) {
    if (sf == nullptr || fmt == nullptr) {
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    int result = 0;
    if (sf->kind == QEB_STRFILE_MEMORY) {
        result = MemPrintf(sf, fmt, ap);
    } else if (sf->kind == QEB_STRFILE_FILE) {
        result = FilePrintf(sf, fmt, ap);
    }
    va_end(ap);
    return result;
}

int QEB_STRFILEWriteBin(QEB_STRFILE* sf, const void* data, unsigned size) {
    if (sf == nullptr || data == nullptr) {
        return 0;
    }
    if (sf->kind == QEB_STRFILE_FILE) {
        if (DREM_Fwrite(data, size, 1, static_cast<FILE*>(sf->target)) != 1) {
            return 0;
        }
        sf->length += size;
        return 1;
    }
    if (sf->kind != QEB_STRFILE_MEMORY) {
        return 1;
    }
    // One byte stays free after the text, as after a formatted append.
    if (sf->capacity <= sf->length || size >= sf->capacity - sf->length) {
        return 0;
    }
    if (memcpy_s(MemBuffer(sf) + sf->length, sf->capacity - sf->length, data, size) != 0) {
        return 0;
    }
    sf->length += size;
    return 1;
}

char* QEB_STRFILEBuffer(QEB_STRFILE* sf) {
    if (sf == nullptr || sf->kind != QEB_STRFILE_MEMORY) {
        return nullptr;
    }
    return MemBuffer(sf);
}

unsigned QEB_STRFILETell(QEB_STRFILE* sf) {
    return sf != nullptr ? sf->length : 0;
}

int QEB_STRFILEFlush(QEB_STRFILE* sf) {
    if (sf == nullptr) {
        return 0;
    }
    if (sf->kind == QEB_STRFILE_MEMORY) {
        sf->length = 0;
        return 1;
    }
    if (sf->kind == QEB_STRFILE_FILE) {
        return std::fflush(static_cast<FILE*>(sf->target));
    }
    return 0;
}

int QEB_STRFILEReSize(QEB_STRFILE* sf, unsigned size) {
    if (sf == nullptr || sf->kind != QEB_STRFILE_MEMORY) {
        return 1;
    }
    WipeAndFree(sf);
    sf->length = 0;
    sf->capacity = 0;
    if (size == 0) {
        return 0;
    }
    sf->target = std::calloc(1, size);
    if (sf->target == nullptr) {
        return 0;
    }
    sf->capacity = size;
    return 1;
}

void QEB_STRFILEClose(QEB_STRFILE* sf) {
    if (sf == nullptr) {
        return;
    }
    if (sf->kind == QEB_STRFILE_MEMORY) {
        WipeAndFree(sf);
    } else if (sf->kind == QEB_STRFILE_FILE && sf->target != nullptr) {
        DREM_Fclose(static_cast<FILE*>(sf->target));
    }
    std::free(sf);
}
