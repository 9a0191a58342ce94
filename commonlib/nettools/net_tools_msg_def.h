// The messages of the network tools runtime on the message bus: the
// application message every sender builds, its ids, and the bodies of the
// registration and packet messages.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* NET_TOOLS_MSG_MODULE = "net_tools_detect";
inline constexpr uint32_t NET_TOOLS_MID_DETECT_RECV = 1;  // "detectRecv"
inline constexpr uint32_t NET_TOOLS_MID_DETECT_MAIN = 2;  // "detectMain"

// Message ids; the handler picks the group by the id without its low four bits.
inline constexpr uint32_t NET_TOOLS_MSG_SOCK_CREATE = 0x00;
inline constexpr uint32_t NET_TOOLS_MSG_SOCK_DESTROY = 0x01;
inline constexpr uint32_t NET_TOOLS_MSG_SOCK_CREATE_PROXY = 0x04;
inline constexpr uint32_t NET_TOOLS_MSG_NEARBY_BASE = 0x10;
inline constexpr uint32_t NET_TOOLS_MSG_UNUSED_BASE = 0x20;
inline constexpr uint32_t NET_TOOLS_MSG_CONNECTIVITY_BASE = 0x30;
inline constexpr uint32_t NET_TOOLS_MSG_SIMPLE_QOS_BASE = 0x40;
// Within a detector group: base + 0 registers a socket, base + 2 delivers a packet.
inline constexpr uint32_t NET_TOOLS_MSG_GROUP_SOCK_CREATE = 0x0;
inline constexpr uint32_t NET_TOOLS_MSG_GROUP_PACKET = 0x2;
// The packet ids the receive thread delivers under (a detector's get_detect_id).
inline constexpr uint32_t NET_TOOLS_PKT_NEARBY = NET_TOOLS_MSG_NEARBY_BASE + NET_TOOLS_MSG_GROUP_PACKET;
inline constexpr uint32_t NET_TOOLS_PKT_CONNECTIVITY = NET_TOOLS_MSG_CONNECTIVITY_BASE + NET_TOOLS_MSG_GROUP_PACKET;
inline constexpr uint32_t NET_TOOLS_PKT_SIMPLE_QOS = NET_TOOLS_MSG_SIMPLE_QOS_BASE + NET_TOOLS_MSG_GROUP_PACKET;

inline constexpr bool net_tools_is_packet_id(uint32_t id) {
    return id == NET_TOOLS_PKT_NEARBY || id == NET_TOOLS_PKT_CONNECTIVITY || id == NET_TOOLS_PKT_SIMPLE_QOS;
}
// Ids whose body is a DetectSockCreateMsg.
inline constexpr bool net_tools_is_sock_create_id(uint32_t id) {
    return id == NET_TOOLS_MSG_SOCK_CREATE || id == NET_TOOLS_MSG_SOCK_CREATE_PROXY ||
           id == NET_TOOLS_MSG_NEARBY_BASE || id == NET_TOOLS_MSG_CONNECTIVITY_BASE ||
           id == NET_TOOLS_MSG_SIMPLE_QOS_BASE;
}

// The application message: little-endian 32-bit words, then the body, then
// four trailing bytes. The bus gets body length + 64 bytes, at most 2048.
struct NetToolsAppMsgHead {
    uint32_t msg_id;     // 0
    uint32_t reserved1;  // 4
    uint32_t reserved2;  // 8
    uint32_t lead;       // 12: leading value
    uint32_t tag1;       // 16: 1
    uint32_t len1;       // 20: 4
    uint32_t param1;     // 24
    uint32_t tag2;       // 28: 2
    uint32_t len2;       // 32: 4
    uint32_t param2;     // 36
    uint32_t tag3;       // 40: 3
    uint32_t len3;       // 44: 4
    uint32_t param3;     // 48
    uint32_t tag4;       // 52: 4
    uint32_t body_len;   // 56
};
inline constexpr uint32_t NET_TOOLS_MSG_HEAD_LEN = 60;
inline constexpr uint32_t NET_TOOLS_MSG_OVERHEAD = 64;  // head and trailing bytes
inline constexpr uint32_t NET_TOOLS_MSG_MAX_LEN = 2048;
inline constexpr uint32_t NET_TOOLS_MSG_MAX_BODY = NET_TOOLS_MSG_MAX_LEN - NET_TOOLS_MSG_OVERHEAD;
static_assert(sizeof(NetToolsAppMsgHead) == NET_TOOLS_MSG_HEAD_LEN);

// Body of the registration messages. The keys are keep-alive registry
// tokens, one per hold (see net_tools_keepalive.h).
struct DetectSockCreateMsg {
    uint32_t peer_ip;     // 0: host byte order
    uint16_t peer_port;   // 4
    uint16_t reserved1;   // 6
    uint32_t proxy_ip;    // 8: host byte order; 0 = no proxy
    uint16_t proxy_port;  // 12
    uint16_t reserved2;   // 14
    uint64_t sock_key;    // 16: the socket (std::shared_ptr<DetectSocket>)
    uint64_t detect_key;  // 24: the detector (std::shared_ptr<DetectBase>)
};
static_assert(sizeof(DetectSockCreateMsg) == 32);
static_assert(offsetof(DetectSockCreateMsg, sock_key) == 16);

// Body of a packet delivery from the receive thread. The references are the
// addresses of the receive thread's own shared pointers, valid for the
// length of its synchronous send.
inline constexpr uint32_t DETECT_RECV_DATA_LEN = 1500;
struct DetectRecvMsg {
    uint8_t data[DETECT_RECV_DATA_LEN];  // 0
    uint32_t len;                        // 1500: 0 for a connect notice
    uint64_t sock_ref;                   // 1504: const std::shared_ptr<DetectSocket>*
    uint64_t detect_ref;                 // 1512: const std::shared_ptr<DetectBase>*
};
static_assert(sizeof(DetectRecvMsg) == 1520);
static_assert(offsetof(DetectRecvMsg, sock_ref) == 1504);
static_assert(sizeof(DetectRecvMsg) + NET_TOOLS_MSG_OVERHEAD <= NET_TOOLS_MSG_MAX_LEN);
