/*
 * Pairs the allocations of zoxml records and strings with their releases, all through the OS
 * adapter.
 */
#include "commonlib/xml/xml_node_alloc.h"

#include <cstring>

#include "platform/os_adapter/drem_os.h"

namespace zoxml {

zoxmlNode* NewNode() {
    return static_cast<zoxmlNode*>(DREM_MALLOC_ZERO(sizeof(zoxmlNode)));
}

char* DupRange(const char* text, size_t len) {
    char* copy = static_cast<char*>(DREM_MALLOC(len + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

void FreeString(char* s) {
    if (s != nullptr) {
        DREM_FREE(s);
    }
}

// Null name and value are fine, as in a fresh record, but node itself must not be null.
void FreeRecord(zoxmlNode* node) {
    FreeString(node->name);
    FreeString(node->value);
    DREM_FREE(node);
}

}  // namespace zoxml
