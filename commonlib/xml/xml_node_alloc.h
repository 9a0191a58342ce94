// Records and strings of the document model, from the OS adapter's tagged
// memory so that the host's frees and the live-block accounting agree.
#pragma once

#include <cstddef>

#include "zel/xml.h"

namespace zoxml {

// A zeroed record, NULL when memory is short.
zoxmlNode* NewNode();
// A NUL-terminated copy of len bytes at text, NULL when memory is short.
char* DupRange(const char* text, size_t len);
void FreeString(char* s);
// Frees the name, value and record of one node; links are not followed.
void FreeRecord(zoxmlNode* node);

}  // namespace zoxml
