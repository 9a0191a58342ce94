// File helpers of zel_commonlib: module directories and whole-file reads.
#pragma once

#ifndef __cplusplus
#error "zel/file_helper.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/file_helper.h needs C++17 or later"
#endif

#include <string>

#include "zel/export.h"

class ZEL_API FileHelper {
public:
    FileHelper() = default;
    FileHelper(const FileHelper&) = default;
    FileHelper(FileHelper&&) = default;
    FileHelper& operator=(const FileHelper& other);
    FileHelper& operator=(FileHelper&& other);

    // Directory of the loaded module of that file name, without a trailing
    // separator; the executable's directory for an empty or unknown name.
    static std::string GetModulePath(std::wstring moduleName);
    static std::string GetCurrentProcessPath();

    // The whole file in a new block (no terminating NUL) from the library's
    // allocator: release it with zoxmlFreeDOMString (zel/xml.h), never with
    // free(). 0 success, 1 failure.
    static unsigned ReadFile(char* path, char** buf, int* size);

    // The concatenated content of every file in dir whose name ends in
    // suffix (letter case ignored), in the order the directory lists them.
    // The block holds at least 10240 bytes and is released as above.
    // 0 success, 1 failure.
    static unsigned ReadFileBySuffix(const char* dir, const char* suffix, char** buf, int* len);
};
