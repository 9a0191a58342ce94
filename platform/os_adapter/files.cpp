// Files through the C library.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/os_adapter/drem_os.h"

// Passes file calls to the C library and POSIX after checking pointers, so a null argument gives
// the call's own failure value instead of reaching the library. Streams are plain FILE pointers,
// owned by the caller until closed.
FILE* DREM_Fopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

size_t DREM_Fread(void* buf, size_t size, size_t count, FILE* f) {
    if (buf == nullptr || f == nullptr) return 0;
    return std::fread(buf, size, count, f);
}

size_t DREM_Fwrite(const void* buf, size_t size, size_t count, FILE* f) {
    if (buf == nullptr || f == nullptr) return 0;
    return std::fwrite(buf, size, count, f);
}

int DREM_Fseek(FILE* f, long offset, int origin) {
    if (f == nullptr) return -1;
    return std::fseek(f, offset, origin);
}

long DREM_Ftell(FILE* f) {
    if (f == nullptr) return -1;
    return std::ftell(f);
}

int DREM_Fclose(FILE* f) {
    if (f == nullptr) return EOF;
    return std::fclose(f);
}

int DREM_Access(const char* path, int mode) {
    if (path == nullptr) return -1;
    return ::access(path, mode) == 0 ? 0 : -1;
}

uint32_t DREM_GetFileSize(const char* path, uint32_t* size) {
    if (path == nullptr || size == nullptr) return EINVAL;
    struct stat st {};
    if (::stat(path, &st) != 0) return static_cast<uint32_t>(errno);
    // Anything but a regular file ends here, devices and pipes included, since st_size is a byte
    // length only for regular files.
    if (!S_ISREG(st.st_mode)) return EISDIR;
    // The result is 32 bits wide: 4294967295 bytes still fits, 4294967296 gives EFBIG. On each
    // failure *size keeps its old value.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return EFBIG;
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}
