/* Base64 exports of zel_commonlib (RFC 4648 alphabet and padding; the
   decoder also reads the URL-safe '-' and '_'). Every buffer they return is
   released with QEB_BASE64Free. */
#pragma once

#include "zel/export.h"

/* Encodes len bytes into a new NUL-terminated text in *out; returns the
   number of characters before the NUL. 0 with *out NULL for a NULL input, a
   len of 0 or below, a text too long for an int, or no memory. */
ZEL_CAPI int QEB_BASE64Encode(const unsigned char* in, int len, char** out);
/* Decodes len characters into a new buffer in *out (the bytes and one NUL);
   returns the number of bytes. CR, LF, NUL and '=' are skipped wherever they
   stand; any other character outside the alphabet fails the call: 0 with
   *out NULL, as for a NULL input, a len of 0 or below, or no memory. */
ZEL_CAPI int QEB_BASE64Decode(const char* in, int len, char** out);
/* Frees *p and sets it to NULL; returns 0. */
ZEL_CAPI int QEB_BASE64Free(char** p);
