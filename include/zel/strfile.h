/* String-file buffer exports of zel_commonlib: one handle type that builds
   text either in a growing memory buffer or in a file. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

enum { QEB_STRFILE_MEMORY = 0, QEB_STRFILE_FILE = 1 };

/* Owned by whoever opened it; released only by QEB_STRFILEClose. */
typedef struct QEB_STRFILE {
    uint32_t kind;     /* QEB_STRFILE_MEMORY or QEB_STRFILE_FILE */
    uint32_t length;   /* bytes written so far (memory: offset of the next append) */
    void* target;      /* the memory buffer (char*) or the open file (FILE*) */
    uint32_t capacity; /* size of the memory buffer; 0 for a file or a taken-over string */
} QEB_STRFILE;

/* In-memory record; its buffer starts at size bytes, or 1024 for size 0. */
ZEL_CAPI QEB_STRFILE* QEB_STRFILEOpen(unsigned size);
/* Memory record over a NUL-terminated string from malloc, which the record
   takes over (and QEB_STRFILEClose frees). */
ZEL_CAPI QEB_STRFILE* QEB_STRFILEOpenEx(char* text);
/* File record writing to path (created or truncated). */
ZEL_CAPI QEB_STRFILE* QEB_STRFILEFOpen(const char* path);
/* Formatted append: characters appended, or a negative value on failure. */
ZEL_CAPI int QEB_STRFILEPrintf(QEB_STRFILE* sf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Binary append: 1 done, 0 refused. Never grows a memory buffer. */
ZEL_CAPI int QEB_STRFILEWriteBin(QEB_STRFILE* sf, const void* data, unsigned size);
ZEL_CAPI char* QEB_STRFILEBuffer(QEB_STRFILE* sf);
ZEL_CAPI unsigned QEB_STRFILETell(QEB_STRFILE* sf);
ZEL_CAPI int QEB_STRFILEFlush(QEB_STRFILE* sf);
ZEL_CAPI int QEB_STRFILEReSize(QEB_STRFILE* sf, unsigned size);
ZEL_CAPI void QEB_STRFILEClose(QEB_STRFILE* sf);
