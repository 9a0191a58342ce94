/* Tunnel socket exports of zel_commonlib. Datagrams sent with qix_sendto go
   to the local tunnel service's port (qix_set_port) with a header in front
   that names the port the sender meant to reach; qix_recvfrom takes the
   header off again and reports its port as the source port.

   Socket handles are the operating system's descriptors. The other calls
   pass through to the socket layer with Winsock numbers: address families,
   option levels and names, ioctl commands, and the values of QIX_SO_ERROR
   are the Winsock ones below. Failures return QIX_SOCKET_ERROR with errno
   set to the cause; qix_get_last_error does not report them. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

struct sockaddr;
struct timeval;

#define QIX_INVALID_SOCKET (-1)
#define QIX_SOCKET_ERROR (-1)

/* qix_recvfrom: what arrived was no tunnel datagram (shorter than a header,
   or not starting 0xFF 0x01); it was read off the socket and thrown away. */
#define QIX_E_NOT_TUNNEL (-1000)

/* Datagram header: 0xFF 0x01, the destination port in network order, and in
   the long form (SSRC flag set) the bytes 0xFF 0x02 0xEC 0xEC. */
#define QIX_HEADER_SHORT 4
#define QIX_HEADER_LONG 8

/* Descriptor set in the Winsock layout: a count and up to 64 handles, so any
   descriptor number fits. */
#define QIX_FD_SETSIZE 64
typedef struct qix_fdset {
    uint32_t fd_count;
    int fd_array[QIX_FD_SETSIZE];
} qix_fdset;

#define QIX_AF_INET 2
#define QIX_SOCK_STREAM 1
#define QIX_SOCK_DGRAM 2
#define QIX_IPPROTO_IP 0
#define QIX_IPPROTO_TCP 6
#define QIX_IPPROTO_UDP 17

/* ioctl commands; qix_ioctl reads only their low 32 bits, so the value as a
   32-bit long of the original platform works too. */
#define QIX_FIONBIO ((long)0x8004667EUL)
#define QIX_FIONREAD ((long)0x4004667FUL)

/* Option levels and names. */
#define QIX_SOL_SOCKET 0xFFFF
#define QIX_SO_REUSEADDR 0x0004
#define QIX_SO_KEEPALIVE 0x0008
#define QIX_SO_BROADCAST 0x0020
#define QIX_SO_LINGER 0x0080
#define QIX_SO_SNDBUF 0x1001
#define QIX_SO_RCVBUF 0x1002
#define QIX_SO_SNDTIMEO 0x1005 /* int milliseconds */
#define QIX_SO_RCVTIMEO 0x1006 /* int milliseconds */
#define QIX_SO_ERROR 0x1007    /* read only; a Winsock error code */
#define QIX_IP_TOS 3
#define QIX_IP_TTL 4
#define QIX_TCP_NODELAY 1

/* Winsock error codes, as QIX_SO_ERROR reports them. */
#define QIX_WSAEINTR 10004
#define QIX_WSAEBADF 10009
#define QIX_WSAEACCES 10013
#define QIX_WSAEFAULT 10014
#define QIX_WSAEINVAL 10022
#define QIX_WSAEMFILE 10024
#define QIX_WSAEWOULDBLOCK 10035
#define QIX_WSAEALREADY 10037
#define QIX_WSAENOTSOCK 10038
#define QIX_WSAEMSGSIZE 10040
#define QIX_WSAEPROTOTYPE 10041
#define QIX_WSAENOPROTOOPT 10042
#define QIX_WSAEPROTONOSUPPORT 10043
#define QIX_WSAEOPNOTSUPP 10045
#define QIX_WSAEAFNOSUPPORT 10047
#define QIX_WSAEADDRINUSE 10048
#define QIX_WSAEADDRNOTAVAIL 10049
#define QIX_WSAENETDOWN 10050
#define QIX_WSAENETUNREACH 10051
#define QIX_WSAECONNABORTED 10053
#define QIX_WSAECONNRESET 10054
#define QIX_WSAENOBUFS 10055
#define QIX_WSAEISCONN 10056
#define QIX_WSAENOTCONN 10057
#define QIX_WSAESHUTDOWN 10058
#define QIX_WSAETIMEDOUT 10060
#define QIX_WSAECONNREFUSED 10061
#define QIX_WSAEHOSTUNREACH 10065

/* Pass-throughs to the socket layer. */
ZEL_CAPI int qix_socket(int family, int type, int protocol);
ZEL_CAPI int qix_bind(int s, const struct sockaddr* addr, int length);
ZEL_CAPI int qix_close_socket(int s);
ZEL_CAPI int qix_ioctl(int s, long command, uint32_t* argument);
ZEL_CAPI int qix_get_sock_opt(int s, int level, int name, char* value, int* length);
ZEL_CAPI int qix_set_sock_opt(int s, int level, int name, const void* value, int length);
/* count is ignored; a NULL time-out waits without end. The sets are rewritten
   to the ready handles. The number of ready handles, 0 on time-out. */
ZEL_CAPI int qix_select(int count, qix_fdset* read_set, qix_fdset* write_set, qix_fdset* error_set,
                        const struct timeval* timeout);

/* Set operations; a NULL set does nothing (qix_fd_isset gives 0). qix_fd_set
   adds a handle only when it is not in the set yet and the set holds fewer
   than QIX_FD_SETSIZE. */
ZEL_CAPI void qix_fd_zero(qix_fdset* set);
ZEL_CAPI void qix_fd_set(int s, qix_fdset* set);
ZEL_CAPI int qix_fd_isset(int s, qix_fdset* set);

/* The tunnel port (host order) and the SSRC flag are process-wide; set them
   before the sockets are used. While the flag is not 0, datagrams are sent
   with the long header and a received long header is taken off whole. */
ZEL_CAPI void qix_set_port(uint16_t port);
ZEL_CAPI uint16_t qix_get_port(void);
ZEL_CAPI void qix_set_ssrc_flag(int flag);
ZEL_CAPI int qix_get_ssrc_flag(void);
/* Always 0. */
ZEL_CAPI int qix_get_last_error(void);
ZEL_CAPI int qix_get_tunnel_bufsize(void);

/* Sends length bytes to the tunnel port at to's address, with to's port in
   the header. to must be an IPv4 socket address of at least 16 bytes; the
   caller's copy is not changed. Returns the bytes sent, header included; 0
   when no memory was left; QIX_SOCKET_ERROR for a NULL or short address, a
   negative length, a length that does not fit an int with the header, NULL
   data with a length above 0, or a failed send. */
ZEL_CAPI int qix_sendto(int s, const char* data, int length, int flags, const struct sockaddr* to, int to_length);
/* Receives one datagram, takes its header off and copies at most length
   bytes of its payload (an empty one too) into data; from gets the sender's
   address with the header's port. Returns the payload bytes copied;
   QIX_E_NOT_TUNNEL for a foreign datagram; QIX_SOCKET_ERROR for a negative
   or too large length, NULL data with a length above 0, from without
   from_length, a failed receive, or no memory. */
ZEL_CAPI int qix_recvfrom(int s, char* data, int length, int flags, struct sockaddr* from, int* from_length);
