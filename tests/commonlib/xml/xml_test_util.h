// Helpers of the XML tests: a canonical text of a tree, a fixture that
// checks the OS adapter's live blocks come back to where they started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/os_adapter/drem_os.h"
#include "zel/xml.h"

namespace xmltest {

// name[attr=value,...]="value"(children) for each sibling, comma separated.
inline std::string Dump(const zoxmlNode* node) {
    std::string out;
    for (const zoxmlNode* n = node; n != nullptr; n = n->next) {
        if (n != node) out += ',';
        out += n->name != nullptr ? n->name : "?";
        if (n->firstAttr != nullptr) {
            out += '[';
            for (const zoxmlNode* a = n->firstAttr; a != nullptr; a = a->next) {
                if (a != n->firstAttr) out += ',';
                out += std::string(a->name) + "=" + a->value;
            }
            out += ']';
        }
        if (n->value != nullptr) out += std::string("=\"") + n->value + "\"";
        if (n->firstChild != nullptr) {
            out += '(';
            out += Dump(n->firstChild);
            out += ')';
        }
    }
    return out;
}

// Checks the links of every node below and beside node (iteratively).
inline void ExpectConsistent(const zoxmlNode* top) {
    for (const zoxmlNode* n = top; n != nullptr; n = node_iterator(const_cast<zoxmlNode*>(n))) {
        for (const zoxmlNode* a = n->firstAttr; a != nullptr; a = a->next) {
            ASSERT_EQ(a->parent, n);
        }
        const zoxmlNode* prev = nullptr;
        for (const zoxmlNode* c = n->firstChild; c != nullptr; c = c->next) {
            ASSERT_EQ(c->parent, n);
            ASSERT_EQ(c->prev, prev);
            prev = c;
        }
    }
}

class LiveBlocks : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = DREM_MemLiveBlocks(); }
    void TearDown() override { EXPECT_EQ(DREM_MemLiveBlocks(), baseline_) << "tagged blocks leaked"; }

private:
    size_t baseline_ = 0;
};

}  // namespace xmltest
