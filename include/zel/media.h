/* Media transport exports of zel_commonlib: per session, TCP media channels
   per media type (0 Video, 1 Audio, 2 Aux, 3 MS) to a media server, every
   packet framed with a 16-byte private header.

   Results are 0 on success or a negative media code from -974 to -1000:
   -974 connection writable with error or hang-up, -975/-976 (event codes:
   no socket, channel not connected), -977 socket layer not started, -978
   other send error, -979 send interrupted, -980 send would block or was
   short, -981 send returned 0, -982 impossible received length, -983 no
   send ring, -984 ring held less than a packet, -985 ring has no room,
   -986 data of no known channel, -987 no socket could be created, -988
   allocation failed, -989 connection gone, -990 connect timed out, -992
   proxy refused the tunnel, -993 other tunnel failure, -994 media type not
   created, -995 invalid parameter, -996 already created or connecting,
   -997 no such session, -998 six sessions exist, -999 session id 0,
   -1000 failure. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

/* payload points after the private header and is valid during the call. */
typedef void (*MediaRecvCallback)(uint32_t sessionId, int pktType, int mediaType, const uint8_t* payload, int len);
typedef void (*MediaEventCallback)(uint32_t sessionId, int mediaType, int eventId, int errorCode);
typedef void (*MediaLogCallback)(const char* line);

/* Packet counters by packet type: 0 RTP, 1 RTCP, 2 to 4, 128 keep-alive;
   every other type counts in packetUnknowCount. */
typedef struct PacketStats {
    uint32_t packetErrCount;
    uint32_t packetRtpErrCount;
    uint32_t packetRtcpErrCount;
    uint32_t packetType2ErrCount;
    uint32_t packetType3ErrCount;
    uint32_t packetType4ErrCount;
    uint32_t packetKeepaliveErrCount;
    uint32_t packetSuccessCount;
    uint32_t packetRtpSuccessCount;
    uint32_t packetRtcpSuccessCount;
    uint32_t packetType2SuccessCount;
    uint32_t packetType3SuccessCount;
    uint32_t packetType4SuccessCount;
    uint32_t packetKeepaliveSuccessCount;
    uint32_t packetUnknowCount;
} PacketStats;

/* Counters of one media type (168 bytes, little-endian). */
typedef struct MediaStats {
    uint32_t writeBufferErrCount;
    uint32_t readHeadErrCount;
    uint32_t dataLoss;
    PacketStats recvPacketStats;
    uint32_t sendCount;
    uint32_t sendSuccessCount;
    uint32_t sendErrCount;
    uint32_t reserved;
    uint64_t lastSendErrLogTime;
    uint32_t sendLenErrorCount;
    PacketStats sendPacketStats;
    uint32_t readOnePktErrCount;
    uint32_t noConnectSendCount;
} MediaStats;

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(PacketStats) == 60, "PacketStats is 60 bytes");
static_assert(sizeof(MediaStats) == 168, "MediaStats is 168 bytes");
static_assert(offsetof(MediaStats, recvPacketStats) == 12, "MediaStats layout");
static_assert(offsetof(MediaStats, sendCount) == 72, "MediaStats layout");
static_assert(offsetof(MediaStats, reserved) == 84, "MediaStats layout");
static_assert(offsetof(MediaStats, lastSendErrLogTime) == 88, "MediaStats layout");
static_assert(offsetof(MediaStats, sendLenErrorCount) == 96, "MediaStats layout");
static_assert(offsetof(MediaStats, sendPacketStats) == 100, "MediaStats layout");
static_assert(offsetof(MediaStats, readOnePktErrCount) == 160, "MediaStats layout");
static_assert(offsetof(MediaStats, noConnectSendCount) == 164, "MediaStats layout");
#else
#include <stddef.h>
_Static_assert(sizeof(MediaStats) == 168, "MediaStats is 168 bytes");
_Static_assert(offsetof(MediaStats, lastSendErrLogTime) == 88, "MediaStats layout");
#endif

/* Creates the media type in the session (the session too, when the id is
   new) with up to sockNum channels (Audio at most 4, the others 1). */
ZEL_CAPI int DREM_MediaCreateSocket(uint32_t sessionId, int mediaType, int sockNum);
/* Connects every channel of the media type to serverAddr:port (dotted IPv4),
   directly or through the HTTP proxy, which names serverDomain in its
   CONNECT when given. Returns when every attempt ended; 0 when at least one
   channel connected. */
ZEL_CAPI int DREM_MediaCreateChannel(uint32_t sessionId, int mediaType, const char* serverAddr, int port,
                                     const char* serverDomain);
/* Closes the media type; the session goes with its last media type. */
ZEL_CAPI int DREM_MediaCloseSocket(uint32_t sessionId, int mediaType);
/* Closes and reconnects every channel of the media type. */
ZEL_CAPI int DREM_MediaReCreateChannel(uint32_t sessionId, int mediaType);
/* Queues one packet of len (0 to 2032) payload bytes. */
ZEL_CAPI int DREM_MediaSend(uint32_t sessionId, int pktType, int mediaType, const void* data, int len,
                            uint32_t channel);
ZEL_CAPI int DREM_MediaRegisterRecvCallback(uint32_t sessionId, int mediaType, MediaRecvCallback cb);
ZEL_CAPI int DREM_MediaSetEventCallback(uint32_t sessionId, int mediaType, MediaEventCallback cb);
/* Ring sizes of the media type, clamped to 30720 to 1024000 bytes. */
ZEL_CAPI int DREM_MediaSetChannelBufSize(uint32_t sessionId, int mediaType, int size);
/* Bytes queued in the media type's send ring, headers included. */
ZEL_CAPI int DREM_MediaGetChannelBufSize(uint32_t sessionId, int mediaType);
ZEL_CAPI int DREM_MediaGetStats(uint32_t sessionId, int mediaType, MediaStats* out);
/* Socket buffer size of every channel; isRecv not 0 for the receive buffer. */
ZEL_CAPI int DREM_MediaSetTcpBufSize(uint32_t sessionId, int mediaType, int size, int isRecv);
/* Always 1. */
ZEL_CAPI int DREM_MediaGetFirstSessionId(void);
/* Installs the process-wide media log callback (NULL switches the output
   off) and returns the value passed. */
ZEL_CAPI MediaLogCallback DREM_MediaSetLogCallback(MediaLogCallback cb);
