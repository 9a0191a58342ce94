// The hand-written parser behind the zoxml parse functions: an optional
// declaration, comments, processing instructions and a document type before
// the first element; elements with quoted attributes that hold either text
// or child elements. Text is kept raw.
#pragma once

#include <cstddef>

#include "zel/xml.h"

namespace zoxml {

// Parses len bytes at text (text[len] must be NUL; the text is only read).
// Returns 0 with the tree in *root, 104 with an empty root record when no
// element follows the prolog, or 12, 102 or 106 with *root NULL.
int ParseText(const char* text, size_t len, zoxmlNode** root);

}  // namespace zoxml
