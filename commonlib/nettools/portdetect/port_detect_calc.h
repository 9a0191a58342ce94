// The verdicts of the port checks, over a filled request block.
#pragma once

#include <cstddef>

#include "zel/nettools_detect.h"

inline constexpr uint32_t PORT_DETECT_MODE_3PORT = 1;
inline constexpr uint32_t PORT_DETECT_MODE_ANY = 2;

// Groups and entries in use, bounded by the block.
int port_detect_groups(const PortDetectInfo& info);
int port_detect_entries(const PortDetectGroup& group);

// Three-port verdict: per group a media value (2 when entry 0 has port 10002
// and was reached, else 1 when entry 1 has port 443 and was reached) and a
// share value (2 when entry 2 has port 1124 and was reached), written into
// the group's result; the best group wins, the earlier on a tie. Entries
// beyond a group's count are not read.
void port_detect_calc_3_port(PortDetectInfo& info, PortDetectRet* out);
// Any-port table and its summary text (group[0]=[443:open,80:close]...).
void port_detect_calc_any_port(const PortDetectInfo& info, AnyPortResult* out, char* summary, size_t size);
