// CONNECT on a worker thread of its own: the worker connects the socket to
// the proxy, runs the exchange and reports through the callback. Workers
// can be stopped and are joined, at the latest when the library unloads.
#pragma once

#include <cstdint>

#include "zel/nettools_proxy.h"

// 0 when the worker started; 1 for a NULL callback or host, or when no
// thread could be started.
int http_tunnel_proxy_connect_asyn(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host, uint16_t port,
                                   HttpTunnelResultFunc callback);
