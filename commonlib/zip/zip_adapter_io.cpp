#include "commonlib/zip/zip_adapter_io.h"

#include <cstdio>

#include "platform/os_adapter/drem_os.h"

namespace {

voidpf ZCALLBACK AdapterOpen(voidpf, const char* filename, int mode) {
    const char* fopenMode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        fopenMode = "rb";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        fopenMode = "r+b";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        fopenMode = "wb";
    }
    if (filename == nullptr || fopenMode == nullptr) {
        return nullptr;
    }
    return DREM_Fopen(filename, fopenMode);
}

uLong ZCALLBACK AdapterRead(voidpf, voidpf stream, void* buf, uLong size) {
    return DREM_Fread(buf, 1, size, static_cast<FILE*>(stream));
}

uLong ZCALLBACK AdapterWrite(voidpf, voidpf stream, const void* buf, uLong size) {
    return DREM_Fwrite(buf, 1, size, static_cast<FILE*>(stream));
}

long ZCALLBACK AdapterTell(voidpf, voidpf stream) {
    return DREM_Ftell(static_cast<FILE*>(stream));
}

long ZCALLBACK AdapterSeek(voidpf, voidpf stream, uLong offset, int origin) {
    int whence = SEEK_SET;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_CUR:
            whence = SEEK_CUR;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            whence = SEEK_END;
            break;
        case ZLIB_FILEFUNC_SEEK_SET:
            break;
        default:
            return -1;
    }
    return DREM_Fseek(static_cast<FILE*>(stream), static_cast<long>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK AdapterClose(voidpf, voidpf stream) {
    return DREM_Fclose(static_cast<FILE*>(stream));
}

int ZCALLBACK AdapterError(voidpf, voidpf stream) {
    return std::ferror(static_cast<FILE*>(stream));
}

}  // namespace

void ZipFillAdapterFileFunc(zlib_filefunc_def* def) {
    def->zopen_file = AdapterOpen;
    def->zread_file = AdapterRead;
    def->zwrite_file = AdapterWrite;
    def->ztell_file = AdapterTell;
    def->zseek_file = AdapterSeek;
    def->zclose_file = AdapterClose;
    def->zerror_file = AdapterError;
    def->opaque = nullptr;
}
