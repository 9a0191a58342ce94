// C-library string calls, console output and the wide-to-UTF-8 conversion.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/utf.h"

// Wraps C string calls so that a null argument gives a plain result: zero length, nothing found or
// no converted text. DREM_StrCmp and DREM_StrNCmp are the exception; they hand their pointers
// straight on and need real strings.
size_t DREM_StrLen(const char* s) {
    return s != nullptr ? std::strlen(s) : 0;
}

char* DREM_StrChr(const char* s, int c) {
    return s != nullptr ? const_cast<char*>(std::strchr(s, c)) : nullptr;
}

char* DREM_StrrChr(const char* s, int c) {
    return s != nullptr ? const_cast<char*>(std::strrchr(s, c)) : nullptr;
}

char* DREM_StrStr(const char* hay, const char* needle) {
    if (hay == nullptr || needle == nullptr) return nullptr;
    return const_cast<char*>(std::strstr(hay, needle));
}

int DREM_StrCmp(const char* a, const char* b) {
    return std::strcmp(a, b);
}

int DREM_StrNCmp(const char* a, const char* b, size_t n) {
    return std::strncmp(a, b, n);
}

int DREM_MemCmp(const void* a, const void* b, size_t n) {
    // memcmp must not be given null pointers even for zero bytes, so an empty comparison is
    // answered here.
    return n == 0 ? 0 : std::memcmp(a, b, n);
}

// The caller owns the returned block, which comes from DREM_MALLOC. Null means either null input
// or a failed allocation.
char* ZEL_UnicodeToUtf8(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    const std::string utf8 = drem_detail::WideToUtf8(text);
    auto* out = static_cast<char*>(DREM_MALLOC(utf8.size() + 1));
    if (out != nullptr) std::memcpy(out, utf8.c_str(), utf8.size() + 1);
    return out;
}

int DREM_Printf(const char* fmt, ...) {
    if (fmt == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Flushing each time makes the text appear at once, even when stdout is a pipe or file and
    // would be buffered.
    std::fflush(stdout);
    return n;
}
