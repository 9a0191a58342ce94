/* XML document model of zel_commonlib: one record type for elements and
   attributes, a tree built by the parser or by hand, searched, edited and
   freed by the zoxml functions. The host owns every tree it receives and
   releases it with zoxmlNode_free.

   Result codes: 0 success, 8 not found, 12 syntax error in the prolog,
   101 file cannot be opened, 102 out of memory, 104 no element in the input,
   105 NULL argument (or empty text), 106 element structure cannot be parsed. */
#ifndef ZEL_XML_H
#define ZEL_XML_H

#include "zel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host reads the fields directly. For an element: name, text value (or
   NULL), parent (NULL at top level), next and prev sibling, first child and
   first attribute. For an attribute: name, value, the owning element in
   parent, the next attribute of the same element in next. The reserved
   areas are always zero. */
typedef struct zoxmlNode {
    char* name;
    char* value;
    unsigned char reserved1[20];
    struct zoxmlNode* parent;
    struct zoxmlNode* next;
    struct zoxmlNode* prev;
    struct zoxmlNode* firstChild;
    struct zoxmlNode* firstAttr;
    unsigned char reserved2[20];
} zoxmlNode;

ZEL_CAPI int zoxmlNode_createNode(zoxmlNode** out);
ZEL_CAPI int zoxmlAttribute_CreateAttr(zoxmlNode** out);

ZEL_CAPI int zoxmlNode_SetName(zoxmlNode* node, const char* name);
ZEL_CAPI int zoxmlAttribute_SetName(zoxmlNode* attr, const char* name);
ZEL_CAPI int zoxmlNode_initValue(zoxmlNode* node, const char* value);
ZEL_CAPI int zoxmlNode_changeValue(zoxmlNode* node, const char* value);
ZEL_CAPI char* zoxmlNode_getValue(zoxmlNode* node);

ZEL_CAPI zoxmlNode* zoxmlNode_getChild(zoxmlNode* node);
ZEL_CAPI int zoxmlNode_hasChild(zoxmlNode* node);
ZEL_CAPI unsigned int zoxmlNode_GetNumOfChildNode(zoxmlNode* node);
ZEL_CAPI int zoxmlNode_GetChildNodeByName(zoxmlNode* node, const char* name, zoxmlNode** out);
ZEL_CAPI int zoxmlNode_GetAttributeByName(zoxmlNode* node, const char* name, zoxmlNode** out);
/* 1 when name equals the node's name without its prefix up to the first ':'. */
ZEL_CAPI int zoxmlNode_matchByName(zoxmlNode* node, const char* name);

ZEL_CAPI int zoxmlNode_AppendAttr(zoxmlNode* attr, zoxmlNode* element);
/* Inserts child (with any siblings following it) before the parent's
   current children. A node that already stands in a list is taken out of
   it and moves alone (so appending a node again keeps every list whole). */
ZEL_CAPI int zoxmlNode_AppendFirstChild(zoxmlNode* child, zoxmlNode* parent);
/* Inserts node (with any siblings following it) directly after after; a
   node that already stands in a list moves alone, as above. */
ZEL_CAPI int zoxmlNode_AppendNextSibling(zoxmlNode* node, zoxmlNode* after);

/* Unlinks child from parent without freeing it; *out (may be NULL) = child. */
ZEL_CAPI int zoxmlNode_removeChild(zoxmlNode* parent, zoxmlNode* child, zoxmlNode** out);
/* Unlinks the node and frees it with its attributes and subtree. */
ZEL_CAPI int zoxmlNode_removeSingleNode(zoxmlNode* node);
/* Unlinks the attribute from its owner and frees it. */
ZEL_CAPI void zoxmlNode_removeSingleAttr(zoxmlNode* attr);
ZEL_CAPI void zoxmlAttribute_FreeSingleAttr(zoxmlNode* attr);
/* Frees the attribute and every attribute after it. */
ZEL_CAPI void zoxmlAttribute_free(zoxmlNode* attr);
/* Frees the node, its attributes and subtree, and all its following
   siblings with theirs. */
ZEL_CAPI void zoxmlNode_free(zoxmlNode* node);

/* The next element in document order, NULL after the last. */
ZEL_CAPI zoxmlNode* node_iterator(zoxmlNode* node);

ZEL_CAPI char* zoxmlCloneDOMString(const char* s);
ZEL_CAPI int zoxmlFreeDOMString(char* s);

/* Parsers. Text is kept raw: entities are not decoded and no encoding is
   interpreted. The first element at document level is returned as the root;
   any more at that level are chained after it as its siblings. */
ZEL_CAPI zoxmlNode* zoxmlParseBuffer(const char* text);
/* *out receives the root when the result is 0 or 104 (an empty root). */
ZEL_CAPI int zoxmlParseBufferEx(const char* text, zoxmlNode** out);
/* Reads the caller's text in place, never writing into it. */
ZEL_CAPI zoxmlNode* zoxmlParseBufferWithNoCopy(char* text);
ZEL_CAPI zoxmlNode* zoxmlLoadDocument(const char* path);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(void*) != 4 || sizeof(zoxmlNode) == 68, "32-bit layout of zoxmlNode");
#endif

#endif
