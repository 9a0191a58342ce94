// Trace-log exports of zel_commonlib.
#pragma once

#include "zel/export.h"

// Starts the trace file "zel_commlib.txt" in dir, or changes level (0..3),
// size limit and directory when it is already started. -1 for refused
// arguments, else 0.
ZEL_CAPI int zel_commlib_set_log_params(unsigned int level, int maxSizeKB, int extraParam, const char* dir);
ZEL_CAPI int zel_commlib_log_start(unsigned int level, int maxSizeKB, int extraParam, const char* dir);
ZEL_CAPI void zel_commlib_log_stop(void);
