// The zoxml parse exports: text copied, text read in place, or a file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commonlib/xml/xml_codes.h"
#include "commonlib/xml/xml_parser.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/xml.h"

namespace {

struct FreeDeleter {
    // OwnedText buffers come from malloc, so they need free rather than the default delete.
    void operator()(char* p) const { std::free(p); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    // unique_ptr skips its deleter for null, so a failed open is never closed.
    void operator()(FILE* f) const { DREM_Fclose(f); }
};

// Taking text by value frees the buffer on return, parsed or not, so the tree must not point into
// it.
int ParseOwned(OwnedText text, size_t len, zoxmlNode** root) {
    return zoxml::ParseText(text.get(), len, root);
}

int ParseCopy(const char* text, zoxmlNode** root) {
    const size_t len = std::strlen(text);
    OwnedText copy(static_cast<char*>(std::malloc(len + 1)));
    if (copy == nullptr) {
        return zoxml::kNoMemory;
    }
    std::memcpy(copy.get(), text, len + 1);
    return ParseOwned(std::move(copy), len, root);
}

int LoadFile(const char* path, zoxmlNode** root) {
    std::unique_ptr<FILE, FileCloser> file(DREM_Fopen(path, "rb"));
    // Only a regular file has a size worth allocating: a directory opens
    // but reports a position near LONG_MAX at its end.
    uint32_t regularSize = 0;
    if (file == nullptr || DREM_GetFileSize(path, &regularSize) != 0) {
        return zoxml::kFileOpen;
    }
    if (DREM_Fseek(file.get(), 0, SEEK_END) != 0) {
        return zoxml::kSyntax;
    }
    const long size = DREM_Ftell(file.get());
    // Covers both an empty file and a failed position query.
    if (size <= 0) {
        return zoxml::kSyntax;
    }
    OwnedText text(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
    if (text == nullptr) {
        return zoxml::kNoMemory;
    }
    if (DREM_Fseek(file.get(), 0, SEEK_SET) != 0) {
        return zoxml::kSyntax;
    }
    const size_t got = DREM_Fread(text.get(), 1, static_cast<size_t>(size), file.get());
    // got is at most size, so the extra byte allocated above takes the NUL, even after a short
    // read.
    text.get()[got] = '\0';
    file.reset();
    // The text is a C string: a NUL byte in the file ends it.
    const size_t len = std::strlen(text.get());
    return ParseOwned(std::move(text), len, root);
}

}  // namespace

extern "C" {

int zoxmlParseBufferEx(const char* text, zoxmlNode** out) {
    // An empty text counts as a missing argument and never reaches the parser.
    if (text == nullptr || text[0] == '\0' || out == nullptr) {
        return zoxml::kNullArg;
    }
    return ParseCopy(text, out);
}

zoxmlNode* zoxmlParseBuffer(const char* text) {
    zoxmlNode* root = nullptr;
    // The result code is dropped here; zoxmlParseBufferEx reports why a parse failed.
    zoxmlParseBufferEx(text, &root);
    return root;
}

zoxmlNode* zoxmlParseBufferWithNoCopy(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
        ++p;
    }
    // Cheap test before parsing: after leading blanks there must be a tag opener, and a closer
    // later on. <a/> passes, x<a/> does not.
    if (*p != '<' || std::strchr(p + 1, '>') == nullptr) {
        return nullptr;
    }
    zoxmlNode* root = nullptr;
    // The parser is given the caller's own buffer, from its start and not from p.
    zoxml::ParseText(text, std::strlen(text), &root);
    return root;
}

zoxmlNode* zoxmlLoadDocument(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    zoxmlNode* root = nullptr;
    LoadFile(path, &root);
    return root;
}

}  // extern "C"
