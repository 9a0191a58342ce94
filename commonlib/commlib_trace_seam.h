// Test access to the trace log: the logging-layer handle it writes to.
#pragma once

#include <cstdint>

// 0 while the trace is not started.
int32_t CommlibTrace_Handle();
