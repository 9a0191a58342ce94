// Fuzz target of the XML parser: any text parses to a well-linked tree or
// to an error code, leaves the caller's text alone, and frees every block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_adapter/drem_os.h"
#include "zel/xml.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void CheckTree(zoxmlNode* root) {
    for (zoxmlNode* n = root; n != nullptr; n = node_iterator(n)) {
        Check(n->name != nullptr);
        for (const zoxmlNode* a = n->firstAttr; a != nullptr; a = a->next) {
            Check(a->parent == n && a->name != nullptr && a->value != nullptr);
        }
        const zoxmlNode* prev = nullptr;
        for (const zoxmlNode* c = n->firstChild; c != nullptr; c = c->next) {
            Check(c->parent == n && c->prev == prev);
            prev = c;
        }
        // An element holds text or children, never both.
        Check(n->value == nullptr || n->firstChild == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t baseline = DREM_MemLiveBlocks();
    const std::string text(reinterpret_cast<const char*>(data), size);

    zoxmlNode* root = nullptr;
    const int code = zoxmlParseBufferEx(text.c_str(), &root);
    Check(code == 0 || code == 12 || code == 104 || code == 105 || code == 106);
    Check((root != nullptr) == (code == 0 || code == 104));
    if (code == 0) {
        CheckTree(root);
    }
    zoxmlNode_free(root);

    std::string inPlace = text;
    zoxmlNode* same = zoxmlParseBufferWithNoCopy(inPlace.data());
    Check(inPlace == text);
    if (same != nullptr && same->name != nullptr) {
        CheckTree(same);
    }
    zoxmlNode_free(same);

    Check(DREM_MemLiveBlocks() == baseline);
    return 0;
}
