// Linking, unlinking, freeing and walking zoxml trees.
//
// Inserting never drops nodes: a node handed in brings the siblings that
// follow it, and whatever stood at the insertion point follows them. A node
// that already stands in a list (its own or another) is taken out of it and
// moves alone, so that inserting it again cannot link a list into a cycle.
// Freeing and walking are iterative so that deep trees and long sibling
// lists cannot exhaust the stack.
#include "commonlib/xml/xml_codes.h"
#include "commonlib/xml/xml_node_alloc.h"
#include "zel/xml.h"

namespace {

// Gives every node of the chain starting at first the parent owner and
// returns the chain's last node.
zoxmlNode* AdoptChain(zoxmlNode* first, zoxmlNode* owner) {
    zoxmlNode* last = first;
    for (zoxmlNode* n = first; n != nullptr; n = n->next) {
        n->parent = owner;
        last = n;
    }
    return last;
}

// Whether node is linked into a sibling list rather than heading a chain of
// its own.
bool InList(const zoxmlNode* node) {
    return node->prev != nullptr || (node->parent != nullptr && node->parent->firstChild == node);
}

// Takes node out of the list it stands in; its siblings close the gap.
void Detach(zoxmlNode* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else if (node->parent != nullptr && node->parent->firstChild == node) {
        node->parent->firstChild = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
}

bool ChainHolds(const zoxmlNode* first, const zoxmlNode* node) {
    for (const zoxmlNode* n = first; n != nullptr; n = n->next) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

int zoxmlNode_AppendAttr(zoxmlNode* attr, zoxmlNode* element) {
    if (attr == nullptr || element == nullptr) {
        return zoxml::kNullArg;
    }
    zoxmlNode** slot = &element->firstAttr;
    while (*slot != nullptr) {
        slot = &(*slot)->next;
    }
    *slot = attr;
    AdoptChain(attr, element);
    return zoxml::kOk;
}

int zoxmlNode_AppendFirstChild(zoxmlNode* child, zoxmlNode* parent) {
    if (child == nullptr || parent == nullptr) {
        return zoxml::kNullArg;
    }
    // A chain that runs through parent (a top-level list handed in by its
    // head) cannot go below it: its head moves alone.
    if (InList(child) || ChainHolds(child, parent)) {
        Detach(child);
    }
    zoxmlNode* old = parent->firstChild;
    zoxmlNode* last = AdoptChain(child, parent);
    child->prev = nullptr;
    last->next = old;
    if (old != nullptr) {
        old->prev = last;
    }
    parent->firstChild = child;
    return zoxml::kOk;
}

int zoxmlNode_AppendNextSibling(zoxmlNode* node, zoxmlNode* after) {
    if (node == nullptr || after == nullptr) {
        return zoxml::kNullArg;
    }
    if (node == after) {
        return zoxml::kOk;
    }
    // A chain that already runs through after (a top-level list handed in by
    // its head) cannot follow it: its head moves alone.
    if (InList(node) || ChainHolds(node, after)) {
        Detach(node);
    }
    zoxmlNode* old = after->next;
    zoxmlNode* last = AdoptChain(node, after->parent);
    last->next = old;
    if (old != nullptr) {
        old->prev = last;
    }
    after->next = node;
    node->prev = after;
    return zoxml::kOk;
}

int zoxmlNode_removeChild(zoxmlNode* parent, zoxmlNode* child, zoxmlNode** out) {
    if (parent == nullptr || child == nullptr) {
        return zoxml::kNullArg;
    }
    if (child->parent != parent) {
        return zoxml::kNotFound;
    }
    if (child->prev != nullptr) {
        child->prev->next = child->next;
    }
    if (parent->firstChild == child) {
        parent->firstChild = child->next;
    }
    if (child->next != nullptr) {
        child->next->prev = child->prev;
    }
    child->next = nullptr;
    child->prev = nullptr;
    child->parent = nullptr;
    if (out != nullptr) {
        *out = child;
    }
    return zoxml::kOk;
}

int zoxmlNode_removeSingleNode(zoxmlNode* node) {
    if (node == nullptr) {
        return zoxml::kNullArg;
    }
    Detach(node);
    node->parent = nullptr;
    zoxmlNode_free(node);
    return zoxml::kOk;
}

void zoxmlNode_removeSingleAttr(zoxmlNode* attr) {
    if (attr == nullptr) {
        return;
    }
    if (zoxmlNode* owner = attr->parent; owner != nullptr) {
        for (zoxmlNode** slot = &owner->firstAttr; *slot != nullptr; slot = &(*slot)->next) {
            if (*slot == attr) {
                *slot = attr->next;
                break;
            }
        }
    }
    zoxmlAttribute_FreeSingleAttr(attr);
}

void zoxmlAttribute_FreeSingleAttr(zoxmlNode* attr) {
    if (attr != nullptr) {
        zoxml::FreeRecord(attr);
    }
}

void zoxmlAttribute_free(zoxmlNode* attr) {
    while (attr != nullptr) {
        zoxmlNode* next = attr->next;
        zoxml::FreeRecord(attr);
        attr = next;
    }
}

void zoxmlNode_free(zoxmlNode* node) {
    // Seen through firstChild and next, the nodes form a binary tree. A
    // right rotation at a node with a child shortens the child path by one
    // without losing a node, so the whole tree goes in linear time and
    // constant space.
    while (node != nullptr) {
        zoxmlNode* child = node->firstChild;
        if (child != nullptr) {
            node->firstChild = child->next;
            child->next = node;
            node = child;
            continue;
        }
        zoxmlNode* next = node->next;
        zoxmlAttribute_free(node->firstAttr);
        zoxml::FreeRecord(node);
        node = next;
    }
}

zoxmlNode* node_iterator(zoxmlNode* node) {
    if (node == nullptr) {
        return nullptr;
    }
    if (node->firstChild != nullptr) {
        return node->firstChild;
    }
    for (zoxmlNode* n = node; n != nullptr; n = n->parent) {
        if (n->next != nullptr) {
            return n->next;
        }
    }
    return nullptr;
}

}  // extern "C"
