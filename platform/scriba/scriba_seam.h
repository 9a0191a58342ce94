// Test access to the logging layer: capture the facade diagnostics that
// ScribaLog_Write would print, and read back how a log is configured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using ScribaDiagnosticHook = std::function<void(const char* func, int line, const char* module, const char* text)>;

// Diagnostics go to the hook instead of standard error while one is set;
// an empty hook restores standard error. Calls into the hook are serialised.
void ScribaSeam_SetDiagnosticHook(ScribaDiagnosticHook hook);

struct ScribaSeamLogInfo {
    std::string path;       // the file written, separators normalised
    int32_t maxSizeKB = 0;  // as last requested, before the default applies
    uint64_t maxBytes = 0;  // the limit in force
    uint32_t files = 0;     // rotated files kept
    uint32_t level = 0;     // print level
};

// False for a handle that is not open.
bool ScribaSeam_Describe(int32_t handle, ScribaSeamLogInfo& info);
