// Gzip exports: thin wrappers over zlib's gzip file functions.
#include <zlib.h>

#include "platform/os_adapter/drem_os.h"
#include "zel/archive.h"

void* GzipOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    return gzopen(path, mode);
}

// zlib has no wide-path open outside Windows: the path goes through UTF-8.
void* GzipOpenW(const wchar_t* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    char* narrow = ZEL_UnicodeToUtf8(path);
    if (narrow == nullptr) {
        return nullptr;
    }
    gzFile file = gzopen(narrow, mode);
    DREM_FREE(narrow);
    return file;
}

int GzipWrite(void* handle, const void* buf, int len) {
    if (handle == nullptr || len < 0 || (buf == nullptr && len > 0)) {
        return 0;
    }
    return gzwrite(static_cast<gzFile>(handle), buf, static_cast<unsigned>(len));
}

int GzipClose(void* handle) {
    if (handle == nullptr) {
        return Z_STREAM_ERROR;
    }
    return gzclose(static_cast<gzFile>(handle));
}
