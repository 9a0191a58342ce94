// The zip-writing exports over minizip: a handle per open archive, entries
// added from files on disk (deflated), and the close that writes the
// central directory.
#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "commonlib/zip/zip_adapter_io.h"
#include "commonlib/zip/zip_feed.h"
#include "commonlib/zip/zip_log.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/archive.h"

namespace {

constexpr size_t kReadSize = 16384;

// The entry's name: the caller's, else the file's own name. Both separators
// end a directory, so no directory part of the source path is stored.
const char* EntryName(const char* filePath, const char* nameInZip) {
    if (nameInZip[0] != '\0') {
        return nameInZip;
    }
    const char* name = filePath;
    for (const char* p = filePath; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            name = p + 1;
        }
    }
    return name;
}

struct AdapterFile {
    FILE* file;
    ~AdapterFile() {
        if (file != nullptr) {
            DREM_Fclose(file);
        }
    }
};

struct AdapterBlock {
    void* block;
    ~AdapterBlock() { DREM_FREE(block); }
};

}  // namespace

int zip_open(const char* path, int append, void** out) {
    if (path == nullptr || out == nullptr) {
        return 1;
    }
    if (std::strstr(path, ".zip") == nullptr) {
        ZipLog("zipfilename should be end with .zip\r\n");
        return 1;
    }
    zlib_filefunc_def io;
    ZipFillAdapterFileFunc(&io);
    zipFile zf = zipOpen2(path, append, nullptr, &io);
    if (zf == nullptr) {
        ZipLog("---->error opening %s, errno = %d\n", path, DREM_GetLastSocketErr());
        return 1;
    }
    *out = zf;
    return 0;
}

int zip_add(void* handle, const char* filePath, const char* nameInZip, int level) {
    if (handle == nullptr || filePath == nullptr || nameInZip == nullptr) {
        return 1;
    }
    AdapterBlock buf{DREM_MALLOC_ZERO(kReadSize)};
    if (buf.block == nullptr) {
        return 1;
    }
    const char* name = EntryName(filePath, nameInZip);

    // The file is opened, and its first piece read, before the entry: a
    // missing or unreadable file leaves the archive without an entry for it.
    AdapterFile src{DREM_Fopen(filePath, "rb")};
    if (src.file == nullptr) {
        return 1;
    }
    bool entryOpen = false;
    auto openEntry = [&]() {
        const int rc = zipOpenNewFileInZip3(handle, name, nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level,
                                            0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0);
        if (rc != ZIP_OK) {
            ZipLog("1: error in opening %s in zipfile\n", name);
            return false;
        }
        entryOpen = true;
        return true;
    };
    int writeRc = ZIP_OK;
    auto sink = [&](const unsigned char* data, size_t len) {
        if (!entryOpen && !openEntry()) {
            return false;
        }
        writeRc = zipWriteInFileInZip(handle, data, static_cast<unsigned>(len));
        if (writeRc < 0) {
            ZipLog("error in writing %s in the zipfile\n", filePath);
            return false;
        }
        return true;
    };
    // Handed over by reference: a std::function made from a reference_wrapper
    // allocates nothing, so no exception can leave this export.
    const ZipFeedStatus status =
        ZipFeedFile(src.file, filePath, static_cast<unsigned char*>(buf.block), kReadSize, std::ref(sink));

    if (writeRc < 0) {
        // The entry stays open; zip_close finishes the archive.
        ZipLog("Compress Error lRet = %d\n", writeRc);
        return writeRc;
    }
    if (!entryOpen && (status != ZipFeedStatus::Done || !openEntry())) {
        return 1;
    }
    const int closeRc = zipCloseFileInZip(handle);
    if (closeRc != ZIP_OK) {
        ZipLog("error in closing %s in the zipfile\n", filePath);
    }
    if (status == ZipFeedStatus::ReadError) {
        return 1;
    }
    return closeRc;
}

int zip_close(void* handle) {
    return zipClose(handle, nullptr);
}
