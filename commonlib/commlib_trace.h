// The library trace writer. Every trace line of the utilities and of the
// network code goes through CommlibLog into the one trace file the host
// starts with zel_commlib_set_log_params.
#pragma once

#include <cstdarg>

// Levels, most severe first: 0 errors, 1 warnings, 2 normal progress
// (including success), 3 detail for every packet.
int CommlibLog(const char* module, int level, const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Trace from a call site: module "Commlib", the caller's "Class::method"
// name, this source file and line.
#define ZEL_TRACE(level, func, ...) CommlibLog("Commlib", (level), (func), __FILE__, __LINE__, __VA_ARGS__)
