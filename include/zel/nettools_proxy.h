/* HTTP proxy, DSCP and address exports of zel_commonlib. IPv4 addresses as
   numbers are in network byte order (first octet in the lowest byte); ports
   in host order. Socket handles are the operating system's descriptors. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

struct sockaddr_in;

/* Results of a CONNECT tunnel. */
typedef enum tagNET_TOOLS_E_ERROR {
    NET_TOOLS_E_SUCCESS = 0,
    NET_TOOLS_E_PARAM = 1,         /* bad argument */
    NET_TOOLS_E_SOCK_MODE = 2,     /* switching the socket to non-blocking failed */
    NET_TOOLS_E_INVALID_SOCK = 4,  /* fd -1 */
    NET_TOOLS_E_TIMEOUT = 10,      /* no decisive answer in time */
    NET_TOOLS_E_BLOCKED = 13,      /* the proxy refused the target */
    NET_TOOLS_E_AUTH_REFUSED = 14, /* authentication refused on the last CONNECT */
    NET_TOOLS_E_NTLM_REFUSED = 15, /* refused on the NTLM negotiate CONNECT */
    NET_TOOLS_E_OTHER = 16         /* any other answer, or a failed NTLM step */
} tagNET_TOOLS_E_ERROR;

/* Reads the proxy's answer in place of recv on the socket: at most length
   bytes into buffer; the count read, 0 or less for nothing. */
typedef int (*HttpTunnelRecvFunc)(char* buffer, int length);
/* Result of an asynchronous tunnel, called on the tunnel's own thread. */
typedef void (*HttpTunnelResultFunc)(uint32_t fd, tagNET_TOOLS_E_ERROR code);

/* Stores the proxy settings; any NULL field or port 0 clears them. 0, or 1
   when a text is too long for its field (user name 63, password 255, address
   63 bytes at most; nothing is changed then). With no user name the tunnel
   uses NTLM with the logged-on user's own credentials. */
ZEL_CAPI int zel_http_set_proxy(const char* name, const char* pwd, const char* addr, uint16_t port);

/* CONNECT to addr:port over fd, which is already connected to the proxy. */
ZEL_CAPI uint32_t zel_http_proxy_connect(int fd, const char* addr, uint16_t port);
ZEL_CAPI uint32_t zel_http_proxy_connect_ex(HttpTunnelRecvFunc recv_fn, int fd, const char* addr, uint16_t port);
/* Connects fd to the proxy and runs the CONNECT on a worker thread, which
   calls callback(fd, code). 0 when the worker started, else 1. */
ZEL_CAPI int zel_http_proxy_connect_asyn(int fd, const char* addr, uint16_t port, HttpTunnelResultFunc callback);

/* Connects fd to ip:port: through the proxy (CONNECT naming domain when given,
   *used_domain then set to 1) when ip is public and a proxy is configured,
   else directly (the connect runs on; wait for writability). A tunnel code;
   1 for bad arguments or ip not dotted IPv4. */
ZEL_CAPI uint32_t zel_tcp_over_http_proxy(int fd, const char* ip, uint16_t port, const char* domain,
                                          uint32_t* used_domain);

/* Tags fd's traffic with a class: best effort = 0, background = 1,
   excellent effort = 2, audio-video = 3, voice = 4, control = 5. A failure
   goes to the trace only; the result is always 0. */
ZEL_CAPI int zel_set_socket_dscp(int fd, int traffic_type, const struct sockaddr_in* server);

ZEL_CAPI uint32_t zel_is_public_ipv4(uint32_t ip);
ZEL_CAPI int zel_set_local_addr(uint32_t ip, uint32_t gateway);
/* 0, or 1 when ip neither parses nor resolves. */
ZEL_CAPI int zel_set_local_addr_str(const char* ip, const char* gateway);

/* Static texts: "STUN", "STUN_CUSTOM", "ICE" / "TCP", "UDP", "ICMP"; "UNKNOW"
   for other codes. */
ZEL_CAPI const char* zel_get_detect_protocol_type_str(uint32_t code);
ZEL_CAPI const char* zel_get_trans_protocol_type_str(uint32_t code);
