// The firewall check: 30 seconds after the call, the targets are resolved
// and one any-port check runs over them, one group per target; the host gets
// the list back with each target's outcome.
#pragma once

#include <cstdint>
#include <vector>

#include "zel/nettools_detect.h"

inline constexpr uint32_t FW_DETECT_DELAY_MS = 30000;

// 0 started, 1 for a missing or empty list or more than 7 items, 3 when the
// request block cannot be had.
int32_t fw_detect_start(uint32_t num, const std::vector<FwDetectItem>* items, FwDetectNotify notify);
