// What the network tools runtime calls when it comes up and goes down.
#pragma once

#include "commonlib/nettools/httptunnel/curl_sspi.h"

// Asks every running asynchronous tunnel to end (each still reports, with a
// time-out code) and joins its thread. A worker that calls this from its own
// callback is not waited for; it ends on its own right after. Call it before
// the modules the callbacks reach go down, and before sspi_global_cleanup.
void http_tunnel_stop_workers();
