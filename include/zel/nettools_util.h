/* Address resolution export of zel_commonlib. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

/* IPv4 address (network byte order) of a dotted text or a host name;
   anything from the first ':' on (such as a port) is ignored. 0 on any
   failure. */
ZEL_CAPI uint32_t get_addr_ipv4(const char* text);
