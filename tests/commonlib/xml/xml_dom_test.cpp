/*
 * Builds small XML trees by hand, edits them and compares the outcome with the text from Dump,
 * while ExpectConsistent looks over the links. Elements and attributes share the type zoxmlNode.
 * Freeing the top node releases all that is linked below it, so a test frees the root once and
 * separately frees whatever it took out. The last tests cover the escaping helpers, which work on
 * plain character buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commonlib/xml/xml_codes.h"
#include "commonlib/xml/xml_escape.h"
#include "tests/commonlib/xml/xml_test_util.h"
#include "zel/xml.h"

namespace {

using xmltest::Dump;
using xmltest::ExpectConsistent;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. The caller owns the node until it is linked into a tree.
zoxmlNode* Elem(const char* name, const char* value = nullptr) {
    zoxmlNode* n = nullptr;
    EXPECT_EQ(zoxmlNode_createNode(&n), 0);
    EXPECT_EQ(zoxmlNode_SetName(n, name), 0);
    EXPECT_EQ(zoxmlNode_initValue(n, value), 0);
    return n;
}

zoxmlNode* Attr(const char* name, const char* value) {
    zoxmlNode* a = nullptr;
    EXPECT_EQ(zoxmlAttribute_CreateAttr(&a), 0);
    EXPECT_EQ(zoxmlAttribute_SetName(a, name), 0);
    EXPECT_EQ(zoxmlNode_initValue(a, value), 0);
    return a;
}

// root(A(A1),B,C) built with the linking functions.
struct Tree {
    // Tree has no destructor: a test frees root itself, and the other pointers are usable while
    // their nodes are still alive.
    zoxmlNode* root = Elem("root");
    zoxmlNode* a = Elem("A");
    zoxmlNode* a1 = Elem("A1", "one");
    zoxmlNode* b = Elem("ns:B");
    zoxmlNode* c = Elem("C");
    // The linking functions take the new node first and the anchor second: the parent for a first
    // child, the preceding node for a sibling. ns:B and C get root as parent through the sibling
    // they follow.
    Tree() {
        zoxmlNode_AppendFirstChild(a, root);
        zoxmlNode_AppendNextSibling(b, a);
        zoxmlNode_AppendNextSibling(c, b);
        zoxmlNode_AppendFirstChild(a1, a);
    }
};

class XmlDom : public xmltest::LiveBlocks {};

TEST_F(XmlDom, BuildNavigateEditFree) {
    Tree t;
    zoxmlNode_AppendAttr(Attr("id", "7"), t.root);
    zoxmlNode_AppendAttr(Attr("kind", "x"), t.root);
    EXPECT_EQ(Dump(t.root), "root[id=7,kind=x](A(A1=\"one\"),ns:B,C)");
    ExpectConsistent(t.root);

    EXPECT_EQ(zoxmlNode_GetNumOfChildNode(t.root), 3u);
    EXPECT_EQ(zoxmlNode_hasChild(t.root), 1);
    EXPECT_EQ(zoxmlNode_hasChild(t.c), 0);
    EXPECT_EQ(zoxmlNode_getChild(t.root), t.a);
    EXPECT_STREQ(zoxmlNode_getValue(t.a1), "one");

    zoxmlNode* found = nullptr;
    EXPECT_EQ(zoxmlNode_GetChildNodeByName(t.root, "C", &found), 0);
    EXPECT_EQ(found, t.c);
    EXPECT_EQ(zoxmlNode_GetChildNodeByName(t.root, "c", &found), zoxml::kNotFound);  // case-sensitive
    // A failed lookup clears the output, so a result left from an earlier call cannot be mistaken
    // for a hit.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(zoxmlNode_GetAttributeByName(t.root, "kind", &found), 0);
    EXPECT_STREQ(found->value, "x");
    EXPECT_EQ(zoxmlNode_GetAttributeByName(t.root, "none", &found), zoxml::kNotFound);

    EXPECT_EQ(zoxmlNode_changeValue(t.a1, "two!"), 0);
    zoxmlNode* removed = nullptr;
    EXPECT_EQ(zoxmlNode_removeChild(t.root, t.b, &removed), 0);
    EXPECT_EQ(removed, t.b);
    // A removed node is no longer reached from root, so it needs its own free.
    zoxmlNode_free(removed);
    EXPECT_EQ(Dump(t.root), "root[id=7,kind=x](A(A1=\"two!\"),C)");
    ExpectConsistent(t.root);
    zoxmlNode_free(t.root);
}

TEST_F(XmlDom, LookupsOnEmptyNodesAndNullArguments) {
    zoxmlNode* leaf = Elem("leaf");
    // Starts non-null so that the null below proves the lookup wrote it.
    zoxmlNode* out = leaf;
    EXPECT_EQ(zoxmlNode_GetChildNodeByName(leaf, "x", &out), zoxml::kNotFound);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zoxmlNode_GetChildNodeByName(nullptr, "x", &out), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_GetChildNodeByName(leaf, nullptr, &out), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_GetAttributeByName(leaf, "x", nullptr), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_SetName(nullptr, "x"), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_initValue(nullptr, "x"), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_changeValue(nullptr, "x"), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_AppendAttr(nullptr, leaf), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_AppendFirstChild(leaf, nullptr), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_AppendNextSibling(nullptr, leaf), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_removeChild(leaf, nullptr, nullptr), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_removeSingleNode(nullptr), zoxml::kNullArg);
    EXPECT_EQ(zoxmlNode_getValue(nullptr), nullptr);
    EXPECT_EQ(zoxmlNode_getChild(nullptr), nullptr);
    EXPECT_EQ(zoxmlNode_hasChild(nullptr), 0);
    EXPECT_EQ(zoxmlNode_GetNumOfChildNode(nullptr), 0u);
    EXPECT_EQ(node_iterator(nullptr), nullptr);
    zoxmlNode_removeSingleAttr(nullptr);
    zoxmlAttribute_FreeSingleAttr(nullptr);
    zoxmlAttribute_free(nullptr);
    zoxmlNode_free(nullptr);
    zoxmlNode_free(leaf);
}

TEST_F(XmlDom, MatchByNameComparesTheLocalPart) {
    // The part up to the first colon is dropped from the node name but not from the searched name:
    // "a:b:c" matches "b:c", while "ns:item" does not match itself. zoxmlNode_GetChildNodeByName
    // differs, as it finds "ns:B" under its full name.
    struct Case {
        const char* nodeName;
        const char* name;
        int match;
    } cases[] = {
        {"ns:item", "item", 1}, {"ns:item", "ns:item", 0}, {"item", "item", 1},
        {"item", "Item", 0},    {"a:b:c", "b:c", 1},       {"ns:", "", 1},
        {"item", "ite", 0},
    };
    for (const Case& c : cases) {
        zoxmlNode* n = Elem(c.nodeName);
        EXPECT_EQ(zoxmlNode_matchByName(n, c.name), c.match) << c.nodeName << " vs " << c.name;
        EXPECT_EQ(zoxmlNode_matchByName(n, nullptr), 0);
        zoxmlNode_free(n);
    }
    EXPECT_EQ(zoxmlNode_matchByName(nullptr, "x"), 0);
    zoxmlNode* unnamed = nullptr;
    ASSERT_EQ(zoxmlNode_createNode(&unnamed), 0);
    EXPECT_EQ(zoxmlNode_matchByName(unnamed, "x"), 0);
    zoxmlNode_free(unnamed);
}

TEST_F(XmlDom, ChangeValueReusesTheBufferOnlyWhenTheTextFits) {
    zoxmlNode* n = Elem("n", "abc");
    // "abc" takes 4 bytes with its terminator, so "xyz" and "x" fit in place and the pointer
    // stays. "ab" takes 3, so changing it to "abc" needs a fourth.
    char* before = n->value;
    EXPECT_EQ(zoxmlNode_changeValue(n, "xyz"), 0);
    EXPECT_EQ(n->value, before);
    EXPECT_STREQ(n->value, "xyz");
    EXPECT_EQ(zoxmlNode_changeValue(n, "x"), 0);
    EXPECT_EQ(n->value, before);
    EXPECT_STREQ(n->value, "x");

    zoxmlNode* m = Elem("m", "ab");
    EXPECT_EQ(zoxmlNode_changeValue(m, "abc"), 0);
    EXPECT_STREQ(m->value, "abc");
    // A value taken from the node's own text is safe to pass back.
    EXPECT_EQ(zoxmlNode_changeValue(m, m->value + 1), 0);
    EXPECT_STREQ(m->value, "bc");
    // A setter that released the old text before copying would read freed memory; the same goes
    // for the name below.
    EXPECT_EQ(zoxmlNode_initValue(m, m->value), 0);
    EXPECT_STREQ(m->value, "bc");
    EXPECT_EQ(zoxmlNode_SetName(m, m->name), 0);
    EXPECT_STREQ(m->name, "m");

    EXPECT_EQ(zoxmlNode_changeValue(n, nullptr), 0);
    EXPECT_EQ(n->value, nullptr);
    EXPECT_EQ(zoxmlNode_changeValue(n, "new"), 0);
    EXPECT_STREQ(n->value, "new");
    EXPECT_EQ(zoxmlNode_initValue(m, nullptr), 0);
    EXPECT_EQ(m->value, nullptr);
    EXPECT_EQ(zoxmlNode_SetName(m, nullptr), 0);
    EXPECT_EQ(m->name, nullptr);
    zoxmlNode_free(n);
    zoxmlNode_free(m);
}

TEST_F(XmlDom, IteratorVisitsInDocumentOrder) {
    Tree t;
    std::vector<std::string> seen;
    // The iterator is given nothing but the current node: it goes to the first child, else to the
    // next sibling, else up to an ancestor that has one. From A1 it climbs to A and moves on to
    // ns:B. The start node is not handed out, so root is missing from the list.
    for (zoxmlNode* n = node_iterator(t.root); n != nullptr; n = node_iterator(n)) {
        seen.emplace_back(n->name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "A1", "ns:B", "C"}));
    zoxmlNode_free(t.root);
}

TEST_F(XmlDom, InsertingKeepsTheNodesAlreadyThere) {
    Tree t;
    zoxmlNode* first = Elem("first");
    EXPECT_EQ(zoxmlNode_AppendFirstChild(first, t.root), 0);
    zoxmlNode* mid = Elem("mid");
    EXPECT_EQ(zoxmlNode_AppendNextSibling(mid, t.a), 0);
    // A node with following siblings brings them along.
    zoxmlNode* x = Elem("x");
    // y hangs behind x before x has a parent; the insertion then places both in front of A1.
    zoxmlNode_AppendNextSibling(Elem("y"), x);
    EXPECT_EQ(zoxmlNode_AppendFirstChild(x, t.a), 0);
    EXPECT_EQ(Dump(t.root), "root(first,A(x,y,A1=\"one\"),mid,ns:B,C)");
    ExpectConsistent(t.root);
    zoxmlNode_free(t.root);
}

// Nodes reached from top in document order, counting at most 100 (so that a
// cycle ends the count instead of the test).
size_t CountNodes(zoxmlNode* top) {
    size_t steps = 0;
    for (zoxmlNode* n = top; n != nullptr && steps < 100; n = node_iterator(n)) {
        ++steps;
    }
    return steps;
}

// Appending a node that is already linked somewhere moves it; it never links
// a list into a cycle or shares nodes between two lists.
TEST_F(XmlDom, AppendingALinkedNodeMovesIt) {
    // The operations are plain function pointers, so the lambdas capture nothing and work on the
    // tree passed in. A node that already has a parent moves by itself: in the fourth row A goes
    // behind C without taking its followers along, unlike the parentless x in the test before,
    // which brought y.
    struct Case {
        const char* what;
        void (*op)(Tree&);
        const char* tree;
    } const cases[] = {
        {"first child again", [](Tree& t) { zoxmlNode_AppendFirstChild(t.a, t.root); }, "root(A(A1=\"one\"),ns:B,C)"},
        {"last child to the front", [](Tree& t) { zoxmlNode_AppendFirstChild(t.c, t.root); },
         "root(C,A(A1=\"one\"),ns:B)"},
        {"sibling again", [](Tree& t) { zoxmlNode_AppendNextSibling(t.b, t.a); }, "root(A(A1=\"one\"),ns:B,C)"},
        {"first child to the end", [](Tree& t) { zoxmlNode_AppendNextSibling(t.a, t.c); },
         "root(ns:B,C,A(A1=\"one\"))"},
        {"after itself", [](Tree& t) { zoxmlNode_AppendNextSibling(t.b, t.b); }, "root(A(A1=\"one\"),ns:B,C)"},
        {"to another parent as first child", [](Tree& t) { zoxmlNode_AppendFirstChild(t.b, t.a); },
         "root(A(ns:B,A1=\"one\"),C)"},
        {"to another parent as sibling", [](Tree& t) { zoxmlNode_AppendNextSibling(t.c, t.a1); },
         "root(A(A1=\"one\",C),ns:B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        c.op(t);
        // Root and its four descendants make 5. The check must stop the test before Dump, since
        // walking a cyclic list might never end.
        ASSERT_EQ(CountNodes(t.root), 5U) << "every node once, no cycle";
        EXPECT_EQ(Dump(t.root), c.tree);
        ExpectConsistent(t.root);
        zoxmlNode_free(t.root);
    }

    // Top level: a list handed in by its head, behind one of its own nodes.
    zoxmlNode* first = Elem("first");
    zoxmlNode* second = Elem("second");
    zoxmlNode_AppendNextSibling(second, first);
    // first heads the list that contains second, so bringing its followers along would tie second
    // behind itself. first moves alone, and second becomes the head.
    EXPECT_EQ(zoxmlNode_AppendNextSibling(first, second), 0);
    ASSERT_EQ(CountNodes(second), 2U);
    EXPECT_EQ(second->prev, nullptr);
    EXPECT_EQ(Dump(second), "second,first");
    EXPECT_EQ(first->next, nullptr);
    // ... and below one of its own nodes.
    zoxmlNode* third = Elem("third");
    zoxmlNode_AppendNextSibling(third, first);
    // The list is second, first, third at this point; second leaves it and goes below third, so
    // first becomes the head.
    EXPECT_EQ(zoxmlNode_AppendFirstChild(second, third), 0);
    ASSERT_EQ(CountNodes(first), 3U);
    EXPECT_EQ(Dump(first), "first,third(second)");
    ExpectConsistent(first);
    // Freeing the head takes its following siblings too, and third brings second with it.
    zoxmlNode_free(first);
}

TEST_F(XmlDom, RemoveChildUnlinksAtEveryPosition) {
    struct Case {
        const char* victim;
        const char* rest;
    } cases[] = {{"A", "root(ns:B,C)"}, {"ns:B", "root(A(A1=\"one\"),C)"}, {"C", "root(A(A1=\"one\"),ns:B)"}};
    for (const Case& c : cases) {
        Tree t;
        zoxmlNode* victim = nullptr;
        ASSERT_EQ(zoxmlNode_GetChildNodeByName(t.root, c.victim, &victim), 0);
        EXPECT_EQ(zoxmlNode_removeChild(t.root, victim, nullptr), 0);
        EXPECT_EQ(victim->parent, nullptr);
        // This link must be cleared because zoxmlNode_free goes on along next: with it in place,
        // freeing a removed A would also free ns:B and C, which root still holds.
        EXPECT_EQ(victim->next, nullptr);
        EXPECT_EQ(victim->prev, nullptr);
        EXPECT_EQ(Dump(t.root), c.rest);
        ExpectConsistent(t.root);
        zoxmlNode_free(victim);
        zoxmlNode_free(t.root);
    }
}

TEST_F(XmlDom, RemoveChildOfAnotherParentChangesNothing) {
    Tree t;
    zoxmlNode* out = nullptr;
    // Neither a sibling nor a grandchild is taken for a child, and the refusal leaves the tree as
    // it was.
    EXPECT_EQ(zoxmlNode_removeChild(t.a, t.b, &out), zoxml::kNotFound);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zoxmlNode_removeChild(t.root, t.a1, &out), zoxml::kNotFound);
    EXPECT_EQ(Dump(t.root), "root(A(A1=\"one\"),ns:B,C)");
    zoxmlNode_free(t.root);
}

TEST_F(XmlDom, RemoveSingleNodeFreesOnlyThatSubtree) {
    Tree t;
    // Unlinks and frees in one step: A1 goes with A while the siblings stay, so t.a and t.a1 must
    // not be used afterwards.
    EXPECT_EQ(zoxmlNode_removeSingleNode(t.a), 0);
    EXPECT_EQ(Dump(t.root), "root(ns:B,C)");
    EXPECT_EQ(zoxmlNode_removeSingleNode(t.c), 0);
    EXPECT_EQ(Dump(t.root), "root(ns:B)");
    ExpectConsistent(t.root);
    zoxmlNode_free(t.root);
}

TEST_F(XmlDom, RemoveSingleNodeAtTopLevelHasNoParentToUpdate) {
    zoxmlNode* first = Elem("first");
    zoxmlNode* second = Elem("second");
    zoxmlNode_AppendNextSibling(second, first);
    EXPECT_EQ(zoxmlNode_removeSingleNode(first), 0);
    // second is now the head, and its back link must not point at the freed node.
    EXPECT_EQ(second->prev, nullptr);
    EXPECT_EQ(Dump(second), "second");
    EXPECT_EQ(zoxmlNode_removeSingleNode(second), 0);
}

TEST_F(XmlDom, RemoveSingleAttrAtEveryPositionAndWithoutOwner) {
    const char* names[] = {"a", "b", "c"};
    const char* rest[] = {"e[b=2,c=3]", "e[a=1,c=3]", "e[a=1,b=2]"};
    for (int i = 0; i < 3; ++i) {
        zoxmlNode* e = Elem("e");
        zoxmlNode_AppendAttr(Attr("a", "1"), e);
        zoxmlNode_AppendAttr(Attr("b", "2"), e);
        zoxmlNode_AppendAttr(Attr("c", "3"), e);
        zoxmlNode* victim = nullptr;
        ASSERT_EQ(zoxmlNode_GetAttributeByName(e, names[i], &victim), 0);
        // The attribute carries its owner in parent, so zoxmlNode_removeSingleAttr needs no
        // element argument to repair the list at the first, middle or last position.
        EXPECT_EQ(victim->parent, e);
        zoxmlNode_removeSingleAttr(victim);
        EXPECT_EQ(Dump(e), rest[i]);
        zoxmlNode_free(e);
    }
    zoxmlNode_removeSingleAttr(Attr("loose", "1"));
}

TEST_F(XmlDom, AttributeListFreesFollowingAttributes) {
    zoxmlNode* a = Attr("a", "1");
    zoxmlNode* b = Attr("b", "2");
    // Linked by hand, with no owner. Freeing a follows next and releases b as well, so b gets no
    // free of its own.
    a->next = b;
    zoxmlAttribute_free(a);
    zoxmlNode* single = Attr("s", "v");
    zoxmlAttribute_FreeSingleAttr(single);
}

// A million siblings, then a million levels, are far more than a usual stack could hold with one
// call frame per node.
TEST_F(XmlDom, FreeingLongListsAndDeepTreesUsesNoStack) {
    constexpr int kCount = 1000000;
    zoxmlNode* list = Elem("n");
    zoxmlNode* last = list;
    for (int i = 1; i < kCount; ++i) {
        zoxmlNode* n = nullptr;
        ASSERT_EQ(zoxmlNode_createNode(&n), 0);
        zoxmlNode_AppendNextSibling(n, last);
        last = n;
    }
    zoxmlNode_free(list);

    zoxmlNode* deep = Elem("d");
    zoxmlNode* leaf = deep;
    for (int i = 1; i < kCount; ++i) {
        zoxmlNode* n = Elem("d");
        zoxmlNode_AppendAttr(Attr("k", "v"), n);
        zoxmlNode_AppendFirstChild(n, leaf);
        // The extra sibling gives each level a branch beside the long one, so freeing has to deal
        // with both directions at every depth.
        zoxmlNode_AppendNextSibling(Elem("s"), n);
        leaf = n;
    }
    int depth = 0;
    for (zoxmlNode* n = leaf; n != nullptr; n = n->parent) ++depth;
    EXPECT_EQ(depth, kCount);
    zoxmlNode_free(deep);
}

TEST_F(XmlDom, DomStringsAreTaggedCopies) {
    char* s = zoxmlCloneDOMString("text");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(zoxmlFreeDOMString(s), 0);
    EXPECT_EQ(zoxmlCloneDOMString(nullptr), nullptr);
    EXPECT_EQ(zoxmlFreeDOMString(nullptr), 0);
}

TEST(XmlEscape, SizesAndRoundTrips) {
    struct Case {
        const char* raw;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\"'&<>", "&quot;&apos;&amp;&lt;&gt;"},
        {"a<b && c>d", "a&lt;b &amp;&amp; c&gt;d"},
    };
    for (const Case& c : cases) {
        // The size includes the terminator: the five special characters become 6 + 6 + 5 + 4 + 4 =
        // 25 characters, so 26 bytes. Escape returns the length without it.
        const size_t size = zoxml::EscapedSize(c.raw);
        EXPECT_EQ(size, std::strlen(c.escaped) + 1) << c.raw;
        // Filled with X so that a missing terminator would show in the comparison.
        std::string buf(size, 'X');
        EXPECT_EQ(zoxml::Escape(c.raw, buf.data(), size), size - 1);
        EXPECT_STREQ(buf.c_str(), c.escaped);
        // Works in place, which is possible because an entity is longer than the character it
        // stands for.
        EXPECT_EQ(zoxml::Unescape(buf.data()), std::strlen(c.raw));
        EXPECT_STREQ(buf.c_str(), c.raw);
    }
    EXPECT_EQ(zoxml::EscapedSize(nullptr), 1u);
}

TEST(XmlEscape, EscapeStopsBeforeOverflowAndUnescapeKeepsUnknownEntities) {
    char small[6];
    // "ab", the entity and the terminator would need 8 bytes. Escape writes no part of an entity
    // and stops there, although "cd" would still fit.
    EXPECT_EQ(zoxml::Escape("ab&cd", small, sizeof small), 2u);  // "&amp;" does not fit
    EXPECT_STREQ(small, "ab");
    char text[] = "&amp &nbsp; &lt;&&gt;&";
    // "&amp" without its semicolon, the unknown name and the bare ampersands stay as they are,
    // while "&lt;" and "&gt;" are converted.
    EXPECT_EQ(zoxml::Unescape(text), std::strlen("&amp &nbsp; <&>&"));
    EXPECT_STREQ(text, "&amp &nbsp; <&>&");
}

}  // namespace
