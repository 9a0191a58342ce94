// Trace lines of the timing module carry its own source path.
#pragma once

#include "commonlib/commlib_trace.h"

#define TIME_TAKEN_TRACE(level, func, ...) \
    CommlibLog("Commlib", (level), (func), "commonlib\\TimeTaken\\TimeTaken", __LINE__, __VA_ARGS__)
