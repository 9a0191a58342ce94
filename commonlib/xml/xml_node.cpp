// Creating, naming, valuing and searching zoxml records.
#include <cstring>

#include "commonlib/xml/xml_codes.h"
#include "commonlib/xml/xml_node_alloc.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/xml.h"

namespace {

// The copy is made before the old text goes, so a caller may pass a pointer
// into the text being replaced.
int ReplaceString(char** slot, const char* text) {
    char* copy = nullptr;
    if (text != nullptr) {
        copy = DREM_StrDup(text, __LINE__, __FILE__);
    }
    // A null text clears the field. The old text goes even when the copy failed, so the field is
    // then null and kNoMemory is returned.
    zoxml::FreeString(*slot);
    *slot = copy;
    return (text != nullptr && copy == nullptr) ? zoxml::kNoMemory : zoxml::kOk;
}

// Elements and attributes are the same zeroed record; what sets them apart is the list they are
// linked into.
int CreateRecord(zoxmlNode** out) {
    *out = zoxml::NewNode();
    return *out == nullptr ? zoxml::kNoMemory : zoxml::kOk;
}

// A new record has no name until one is set, and such a record matches nothing.
bool NameIs(const zoxmlNode* node, const char* name) {
    return node->name != nullptr && std::strcmp(node->name, name) == 0;
}

// The first match in list order wins, and only this list is searched, not deeper levels. A miss
// sets out to null.
int FindByName(zoxmlNode* first, const char* name, zoxmlNode** out) {
    for (zoxmlNode* n = first; n != nullptr; n = n->next) {
        if (NameIs(n, name)) {
            *out = n;
            return zoxml::kOk;
        }
    }
    *out = nullptr;
    return zoxml::kNotFound;
}

}  // namespace

extern "C" {

int zoxmlNode_createNode(zoxmlNode** out) {
    return CreateRecord(out);
}

int zoxmlAttribute_CreateAttr(zoxmlNode** out) {
    return CreateRecord(out);
}

int zoxmlNode_SetName(zoxmlNode* node, const char* name) {
    if (node == nullptr) {
        return zoxml::kNullArg;
    }
    return ReplaceString(&node->name, name);
}

int zoxmlAttribute_SetName(zoxmlNode* attr, const char* name) {
    return zoxmlNode_SetName(attr, name);
}

int zoxmlNode_initValue(zoxmlNode* node, const char* value) {
    if (node == nullptr) {
        return zoxml::kNullArg;
    }
    return ReplaceString(&node->value, value);
}

// Reuses the block when the new text is no longer than the current one. The block's size is not
// recorded, so after 12345 becomes 12 in place, 123 gets a new block. Pointers from
// zoxmlNode_getValue survive only the in-place case.
int zoxmlNode_changeValue(zoxmlNode* node, const char* value) {
    if (node == nullptr) {
        return zoxml::kNullArg;
    }
    if (value != nullptr && node->value != nullptr) {
        const size_t newLen = std::strlen(value);
        if (newLen <= std::strlen(node->value)) {
            // memmove, because value may point into the text being overwritten; the extra byte
            // carries the NUL.
            std::memmove(node->value, value, newLen + 1);
            return zoxml::kOk;
        }
    }
    return ReplaceString(&node->value, value);
}

char* zoxmlNode_getValue(zoxmlNode* node) {
    return node == nullptr ? nullptr : node->value;
}

zoxmlNode* zoxmlNode_getChild(zoxmlNode* node) {
    return node == nullptr ? nullptr : node->firstChild;
}

int zoxmlNode_hasChild(zoxmlNode* node) {
    return (node != nullptr && node->firstChild != nullptr) ? 1 : 0;
}

unsigned int zoxmlNode_GetNumOfChildNode(zoxmlNode* node) {
    unsigned int count = 0;
    if (node != nullptr) {
        for (const zoxmlNode* c = node->firstChild; c != nullptr; c = c->next) {
            ++count;
        }
    }
    return count;
}

int zoxmlNode_GetChildNodeByName(zoxmlNode* node, const char* name, zoxmlNode** out) {
    if (node == nullptr || name == nullptr || out == nullptr) {
        return zoxml::kNullArg;
    }
    return FindByName(node->firstChild, name, out);
}

int zoxmlNode_GetAttributeByName(zoxmlNode* node, const char* name, zoxmlNode** out) {
    if (node == nullptr || name == nullptr || out == nullptr) {
        return zoxml::kNullArg;
    }
    return FindByName(node->firstAttr, name, out);
}

// Ignores a prefix up to the first colon in the node's name, but not in the name argument: a node
// soap:Body matches Body and not soap:Body. The searches through FindByName compare the whole name
// instead.
int zoxmlNode_matchByName(zoxmlNode* node, const char* name) {
    if (node == nullptr || name == nullptr || node->name == nullptr) {
        return 0;
    }
    const char* colon = std::strchr(node->name, ':');
    const char* local = colon == nullptr ? node->name : colon + 1;
    return std::strcmp(local, name) == 0 ? 1 : 0;
}

// The caller owns the copy and releases it with zoxmlFreeDOMString, which goes back to the same
// allocator.
char* zoxmlCloneDOMString(const char* s) {
    return s == nullptr ? nullptr : DREM_StrDup(s, __LINE__, __FILE__);
}

int zoxmlFreeDOMString(char* s) {
    zoxml::FreeString(s);
    return 0;
}

}  // extern "C"
