/* Bringing the network tools runtime of zel_commonlib up and down. Call
   zel_net_tools_init once before any detection that uses the runtime and
   zel_net_tools_uninit once after the last, from the same thread. */
#pragma once

#include "zel/export.h"

/* Starts the runtime (message module, its threads, the runtime clock):
   0 when it is up (also when it already was), -1 on failure. */
ZEL_CAPI int zel_net_tools_init(void);
/* Stops the detection jobs still running and joins their threads, then the
   runtime's threads. Returns 0. */
ZEL_CAPI int zel_net_tools_uninit(void);
