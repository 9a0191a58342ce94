// Strict UTF-8 <-> UTF-16 conversion that reports failure instead of
// throwing, shared by the string helpers and the log masking.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// False for malformed UTF-8 (bad or truncated sequences, overlong forms,
// encoded surrogates, code points above U+10FFFF); out is then empty.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);

// False when in holds an unpaired surrogate; out is then empty.
bool Utf16ToUtf8(std::u16string_view in, std::string& out);

}  // namespace zel
