// The five predefined XML entities, for writing and reading text values.
#pragma once

#include <cstddef>

namespace zoxml {

// Bytes needed to escape text, its NUL included (1 for an empty or NULL text).
size_t EscapedSize(const char* text);
// Writes the escaped text and a NUL into out; stops before an entity or
// character that would not fit with its NUL. Returns the length written.
size_t Escape(const char* text, char* out, size_t outSize);
// Replaces the five entities by their characters in place; any other
// ampersand is kept. Returns the new length.
size_t Unescape(char* text);

}  // namespace zoxml
