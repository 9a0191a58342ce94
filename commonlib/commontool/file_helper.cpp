#include "commonlib/commontool/file_helper.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/string_helper.h"

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kBlockSize = 10240;

std::string Lower(const char* text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// dir, a separator in the style dir already uses, and name. Returns the sum
// of the bounds-checked calls' codes: non-zero means the path did not fit.
errno_t BuildEntryPath(char (&path)[kPathSize], const char* dir, const char* name) {
    errno_t sum = strcpy_s(path, sizeof(path), dir);
    const size_t dirLen = std::strlen(dir);
    if (dirLen != 0 && dir[dirLen - 1] != '\\' && dir[dirLen - 1] != '/') {
        sum += strcat_s(path, sizeof(path), std::strchr(dir, '\\') != nullptr ? "\\" : "/");
    }
    sum += strcat_s(path, sizeof(path), name);
    return sum;
}

// Closes the directory on each way out of ReadFileBySuffix, early returns included.
struct DirHandle {
    DREM_DIR dir;
    ~DirHandle() { DREM_CloseDir(dir); }
};

// The concatenation of the files read, in a block of the OS adapter's tagged
// allocator that at least doubles when it grows, so that each byte is moved
// only a few times however many files there are. The caller takes the block
// with Release; otherwise it is freed with the buffer.
class AppendBlock {
public:
    explicit AppendBlock(size_t capacity)
        : data_(static_cast<char*>(DREM_MALLOC_ZERO(capacity))), capacity_(capacity) {}
    ~AppendBlock() {
        if (data_ != nullptr) {
            DREM_FREE(data_);
        }
    }
    AppendBlock(const AppendBlock&) = delete;
    AppendBlock& operator=(const AppendBlock&) = delete;

    bool ok() const { return data_ != nullptr; }
    size_t size() const { return size_; }

    // False, with nothing appended, when the total would pass what the
    // length out-parameter can hold or a larger block could not be had.
    bool Append(const char* bytes, size_t count, const char* func) {
        const size_t need = size_ + count;
        if (need > INT_MAX) {
            ZEL_TRACE(0, func, "mem alloc[%d]bytes failed", INT_MAX);
            return false;
        }
        if (need > capacity_) {
            const size_t grownSize = std::max(need, std::min<size_t>(2 * capacity_, INT_MAX));
            char* grown = static_cast<char*>(DREM_MALLOC_ZERO(grownSize));
            if (grown == nullptr) {
                ZEL_TRACE(0, func, "mem alloc[%d]bytes failed", static_cast<int>(grownSize));
                return false;
            }
            std::memcpy(grown, data_, size_);
            DREM_FREE(data_);
            data_ = grown;
            capacity_ = grownSize;
        }
        std::memcpy(data_ + size_, bytes, count);
        size_ = need;
        return true;
    }

    char* Release() {
        char* out = data_;
        data_ = nullptr;
        return out;
    }

private:
    char* data_;
    size_t capacity_;
    size_t size_ = 0;
};

}  // namespace

FileHelper& FileHelper::operator=(const FileHelper&) {
    return *this;
}

FileHelper& FileHelper::operator=(FileHelper&&) {
    return *this;
}

std::string FileHelper::GetModulePath(std::wstring moduleName) {
    try {
        void* module = moduleName.empty() ? nullptr : DREM_GetModuleHandleW(moduleName.c_str());
        wchar_t wide[kPathSize] = {};
        DREM_GetModuleFileNameW(module, wide, kPathSize - 1);

        char narrow[kPathSize] = {};
        if (char* utf8 = ZEL_UnicodeToUtf8(wide)) {
            if (memcpy_s(narrow, sizeof(narrow) - 1, utf8, std::strlen(utf8)) != 0) {
                ZEL_TRACE(0, "FileHelper::GetModulePath", "secure func error");
            }
            DREM_FREE(utf8);
        }
        std::string path(narrow);
        const size_t cut = path.find_last_of("\\/");
        if (cut != std::string::npos) {
            path.resize(cut);
        }
        return path;
    } catch (...) {
        return std::string();
    }
}

std::string FileHelper::GetCurrentProcessPath() {
    try {
        return GetModulePath(std::wstring());
    } catch (...) {
        return std::string();
    }
}

unsigned FileHelper::ReadFile(char* path, char** buf, int* size) {
    static const char* const kFunc = "FileHelper::ReadFile";
    if (path == nullptr || path[0] == '\0' || size == nullptr || buf == nullptr) {
        ZEL_TRACE(0, kFunc, "filePath is empty");
        return 1;
    }
    uint32_t fileSize = 0;
    const uint32_t rc = DREM_GetFileSize(path, &fileSize);
    if (rc != 0) {
        ZEL_TRACE(0, kFunc, "get file size failed! uiRet[%d]", static_cast<int>(rc));
        return 1;
    }
    if (fileSize == 0 || fileSize > INT_MAX) {
        ZEL_TRACE(0, kFunc, "uiFileSize:[%d] is invalid!", static_cast<int>(fileSize));
        return 1;
    }
    *size = static_cast<int>(fileSize);
    *buf = static_cast<char*>(DREM_MALLOC_ZERO(fileSize));
    if (*buf == nullptr) {
        ZEL_TRACE(0, kFunc, "mem alloc[%d]bytes failed", static_cast<int>(fileSize));
        return 1;
    }
    FILE* file = DREM_Fopen(path, "rb");
    if (file == nullptr) {
        ZEL_TRACE(0, kFunc, "DREM_Fopen failed");
        DREM_FREE(*buf);
        *buf = nullptr;
        return 1;
    }
    const size_t got = DREM_Fread(*buf, 1, fileSize, file);
    DREM_Fclose(file);
    if (got == 0) {
        ZEL_TRACE(0, kFunc, "DREM_Fread failed");
        DREM_FREE(*buf);
        *buf = nullptr;
        return 1;
    }
    // A file that shrank since its size was taken gives only what was read.
    *size = static_cast<int>(got);
    return 0;
}

unsigned FileHelper::ReadFileBySuffix(const char* dir, const char* suffix, char** buf, int* len) {
    static const char* const kFunc = "FileHelper::ReadFileBySuffix";
    if (dir == nullptr || dir[0] == '\0' || suffix == nullptr || buf == nullptr || len == nullptr) {
        ZEL_TRACE(0, kFunc, "para err");
        return 1;
    }
    DirHandle handle{DREM_OpenDir(dir)};
    if (handle.dir == nullptr) {
        ZEL_TRACE(0, kFunc, "DREM_OpenDir error");
        return 1;
    }
    AppendBlock block(kBlockSize);
    if (!block.ok()) {
        ZEL_TRACE(0, kFunc, "mem alloc[%d]bytes failed", static_cast<int>(kBlockSize));
        return 1;
    }
    // The sum of the path copies' codes: only a path that does not fit can
    // fail, and every file appended fits its block by construction.
    unsigned pathCodes = 0;
    try {
        const std::string lowSuffix = Lower(suffix);
        void* state = nullptr;
        DREM_DirEntry* entry = nullptr;
        while (DREM_ReadDir_S(handle.dir, &state, &entry) == 0) {
            if (entry == nullptr || entry->name == nullptr || !StringHelper::endsWith(Lower(entry->name), lowSuffix)) {
                continue;
            }
            char path[kPathSize] = {};
            const errno_t pathRc = BuildEntryPath(path, dir, entry->name);
            if (pathRc != 0) {
                // Whatever the failed copies left in path names another file.
                pathCodes += static_cast<unsigned>(pathRc);
                continue;
            }
            char* fileBuf = nullptr;
            int fileSize = 0;
            if (ReadFile(path, &fileBuf, &fileSize) != 0) {
                ZEL_TRACE(0, kFunc, "add file cert failed:%s", path);
                continue;
            }
            block.Append(fileBuf, static_cast<size_t>(fileSize), kFunc);
            DREM_FREE(fileBuf);
        }
    } catch (...) {
        // Only allocation of the lower-cased names can throw; keep what was read.
    }
    *len = static_cast<int>(block.size());
    *buf = block.Release();
    if (pathCodes != 0) {
        ZEL_TRACE(0, kFunc, "secure func return err:%u", pathCodes);
    }
    return 0;
}
