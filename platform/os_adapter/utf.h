// UTF-8 and UTF-32 (wchar_t on Linux) conversions of the adapter.
#pragma once

#include <string>

namespace drem_detail {

// Code points that are not Unicode scalar values become U+FFFD, as the
// Windows conversion does by default.
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const char* text);

}  // namespace drem_detail
