/* Gzip and zip writing exports of zel_commonlib. */
#pragma once

#include <stddef.h>

#include "zel/export.h"

/* zlib's gzip file functions; handles are zlib's gzFile. */
ZEL_CAPI void* GzipOpen(const char* path, const char* mode);
ZEL_CAPI void* GzipOpenW(const wchar_t* path, const char* mode);
/* Bytes consumed, 0 on error (a negative len is an error). */
ZEL_CAPI int GzipWrite(void* handle, const void* buf, int len);
/* zlib's code: 0 ok, -2 for a NULL handle. */
ZEL_CAPI int GzipClose(void* handle);

/* append selects minizip's mode: 0 new archive, 1 new archive appended to
   the end of an existing file, 2 more entries into an existing archive.
   0 with *out set, 1 on failure. */
ZEL_CAPI int zip_open(const char* path, int append, void** out);
/* Adds filePath as one deflated entry named nameInZip (the file's own name
   when nameInZip is empty); level 0..9 or -1. 0, 1, or a negative minizip
   code. */
ZEL_CAPI int zip_add(void* handle, const char* filePath, const char* nameInZip, int level);
/* minizip's code. */
ZEL_CAPI int zip_close(void* handle);
