// Operation timing of zel_commonlib: the host marks the start and end of
// named operations (and of sub-steps inside them) in one of three modules;
// an operation longer than its threshold, or than 30000 ms, is reported to
// the trace and to the module's dot-data callback. Start, sub-steps and
// finish of one operation come from the same thread.
#pragma once

#include "zel/export.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

// The report handed to the dot-data callback; valid only during the call.
typedef struct TimeTakenDotData {
    uint64_t useTime;   // milliseconds the operation took
    int32_t id;         // the host's id from the start call
    char text[2048];    // the detail given at the start, else the sub-step times
    char name[256];     // the operation's name
    uint32_t reserved;  // zero
} TimeTakenDotData;

#ifdef __cplusplus
static_assert(sizeof(TimeTakenDotData) == 2320, "TimeTakenDotData crosses the library boundary");
static_assert(offsetof(TimeTakenDotData, useTime) == 0, "TimeTakenDotData layout");
static_assert(offsetof(TimeTakenDotData, id) == 8, "TimeTakenDotData layout");
static_assert(offsetof(TimeTakenDotData, text) == 12, "TimeTakenDotData layout");
static_assert(offsetof(TimeTakenDotData, name) == 2060, "TimeTakenDotData layout");
static_assert(offsetof(TimeTakenDotData, reserved) == 2316, "TimeTakenDotData layout");
#endif

typedef void (*TimeTakenDotDataCallback)(TimeTakenDotData* data);

// Modules are 0, 1 and 2; any other module is ignored.
ZEL_CAPI void TimeTakenStart(uint32_t module, const char* name, int id, const char* detail);
ZEL_CAPI void TimeTakenStartEx(uint32_t module, const char* name, int id, const char* detail, uint64_t thresholdMs);
ZEL_CAPI void TimeTakenStartSub(uint32_t module, const char* name, const char* subName);
ZEL_CAPI void TimeTakenFinishSub(uint32_t module, const char* name, const char* subName);
// Milliseconds the operation took; 0 when it is not pending on this thread.
ZEL_CAPI uint64_t TimeTakenFinish(uint32_t module, const char* name);
// The first call also starts the check thread that reports and discards
// operations pending for more than 30000 ms.
ZEL_CAPI void TimeTakenSetDotDataCallback(uint32_t module, TimeTakenDotDataCallback callback);
