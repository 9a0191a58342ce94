// The handlers of the bus module: they run on its thread, register sockets
// and hand packets to detectors. Every count, key and reference is read only
// after the body has been checked to hold it.
#include "commonlib/nettools/net_tools_msg_handler.h"

#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/detect_socket.h"

namespace {

// Each thread has its own counter, so a handler running on the module thread leaves the count at 0
// everywhere else. It is a count and not a flag so that a nested run does not clear the mark of
// the outer one when it ends.
thread_local int t_handler_depth = 0;

// Raises the depth for one scope and lowers it on every way out, early returns and exceptions
// included. Copying is deleted because a copy would lower the count a second time without having
// raised it.
struct HandlerDepth {
    HandlerDepth() { ++t_handler_depth; }
    ~HandlerDepth() { --t_handler_depth; }
    HandlerDepth(const HandlerDepth&) = delete;
    HandlerDepth& operator=(const HandlerDepth&) = delete;
};

void log_bad_id(const char* func, const NetToolsAppMsg& msg) {
    ZEL_TRACE(0, func, "Error App seqId: (%u), Msg ID=0x%x", msg.seq_id, msg.head.msg_id);
}

// Messages 0x00, 0x04 and a group's base id.
bool read_sock_create(const char* func, const NetToolsAppMsg& msg, DetectSockCreateMsg& out) {
    if (msg.head.body_len < sizeof out) {
        ZEL_TRACE(0, func, "seq: (%u), msg body len(%u) error", msg.seq_id, msg.head.body_len);
        return false;
    }
    // Copied and not cast: the body starts 60 bytes into the message, so its 64-bit keys need not
    // lie on an 8-byte boundary.
    std::memcpy(&out, msg.body, sizeof out);
    return true;
}

// The handle that create_socket returns can be dropped here, since the map entry keeps its own
// copy.
void register_socket(const char* func, const NetToolsAppMsg& msg) {
    DetectSockCreateMsg body;
    if (read_sock_create(func, msg, body)) NetToolsMsg::instance().create_socket(body);
}

// The body is an array of 32-bit descriptors and param1 is their count. The count is cut to what
// the body holds: with param1 = 5 and a 10-byte body, room is 2, two descriptors are handled and
// the last two bytes are ignored.
void unregister_sockets(const char* func, const NetToolsAppMsg& msg) {
    uint32_t n = msg.head.param1;
    const uint32_t room = msg.head.body_len / sizeof(int32_t);
    if (n > room) {
        ZEL_TRACE(1, func, "fd num(%u) is out of range(%u)", n, room);
        n = room;
    }
    for (uint32_t i = 0; i < n; ++i) {
        int32_t fd;
        std::memcpy(&fd, msg.body + i * sizeof fd, sizeof fd);
        // A descriptor that is unknown or listed twice does no harm: un_register_detect logs that
        // it found none and returns 0.
        NetToolsMsg::instance().un_register_detect(fd);
    }
}

// base + 2: a packet from the receive thread. Its references point into the
// receive thread's stack, which holds them only for a synchronous send.
void deliver_packet(const char* func, const NetToolsAppMsg& msg) {
    // After an asynchronous send the sender may have moved on, and the two references would point
    // at shared pointers that no longer exist.
    if (!msg.syn) {
        ZEL_TRACE(0, func, "seq: (%u), packet msg is not synchronous", msg.seq_id);
        return;
    }
    // The full 1520 bytes are needed even for a short packet, because the length and both
    // references lie behind the fixed 1500-byte data area.
    if (msg.head.body_len < sizeof(DetectRecvMsg)) {
        ZEL_TRACE(0, func, "seq: (%u), msg body len(%u) error", msg.seq_id, msg.head.body_len);
        return;
    }
    uint32_t len;
    uint64_t sock_ref;
    uint64_t detect_ref;
    std::memcpy(&len, msg.body + offsetof(DetectRecvMsg, len), sizeof len);
    std::memcpy(&sock_ref, msg.body + offsetof(DetectRecvMsg, sock_ref), sizeof sock_ref);
    std::memcpy(&detect_ref, msg.body + offsetof(DetectRecvMsg, detect_ref), sizeof detect_ref);
    // A length of 0 passes, as it marks a connect notice, and so does a full 1500.
    if (len > DETECT_RECV_DATA_LEN) {
        ZEL_TRACE(0, func, "seq: (%u), pkt len(%u) error", msg.seq_id, len);
        return;
    }
    const auto* sock = reinterpret_cast<const std::shared_ptr<DetectSocket>*>(static_cast<uintptr_t>(sock_ref));
    const auto* detect = reinterpret_cast<const std::shared_ptr<DetectBase>*>(static_cast<uintptr_t>(detect_ref));
    // Must come before the dereferences below: it turns away null references and shared pointers
    // that are empty.
    if (!message_check(sock, detect, msg.head.msg_id, msg.seq_id)) return;
    // Own copies keep both objects alive until recv_pkt returns, even if the detector unregisters
    // the socket and its map entry goes.
    std::shared_ptr<DetectSocket> sock_copy = *sock;
    std::shared_ptr<DetectBase> detect_copy = *detect;
    // The handler may change what it is given; the record stays the bus's.
    uint8_t* data = const_cast<uint8_t*>(msg.body + offsetof(DetectRecvMsg, data));
    detect_copy->recv_pkt(data, static_cast<int>(len), sock_copy, detect_copy);
}

void process_detect_group(const char* func, uint32_t base, DREM_MSG_Record* record) {
    NetToolsAppMsg msg;
    if (!net_tools_parse_app_msg(func, record, msg)) return;
    switch (msg.head.msg_id - base) {
        case NET_TOOLS_MSG_GROUP_SOCK_CREATE:
            register_socket(func, msg);
            break;
        case 1:
            break;
        case NET_TOOLS_MSG_GROUP_PACKET:
            deliver_packet(func, msg);
            break;
        default:
            log_bad_id(func, msg);
            break;
    }
}

}  // namespace

bool net_tools_in_msg_handler() {
    return t_handler_depth > 0;
}

bool net_tools_parse_app_msg(const char* func, DREM_MSG_Record* record, NetToolsAppMsg& msg) {
    // The minimum of 64 bytes covers the head copied below and also keeps the subtraction in the
    // body check from wrapping.
    if (record == nullptr || record->msgLen < NET_TOOLS_MSG_OVERHEAD) {
        ZEL_TRACE(0, func, "ProcessDREMMsg input para error!");
        return false;
    }
    const uint8_t* app = DREM_MSG_RecordMsg(record);
    std::memcpy(&msg.head, app, sizeof msg.head);
    msg.body = app + NET_TOOLS_MSG_HEAD_LEN;
    msg.seq_id = record->seqId;
    msg.syn = (record->flags & DREM_MSG_FLAG_SYN) != 0;
    // The overhead is taken from the record length and not added to body_len, where a value near
    // the 32-bit limit would wrap and pass. A 100-byte record allows a body of at most 36 bytes.
    if (msg.head.body_len > record->msgLen - NET_TOOLS_MSG_OVERHEAD) {
        ZEL_TRACE(0, func, "seq: (%u), msg body len(%u) error", msg.seq_id, msg.head.body_len);
        return false;
    }
    return true;
}

void ProcessDREMMsg(DREM_MSG_Record* record) {
    static const char* const kFunc = "ProcessDREMMsg";
    HandlerDepth depth;
    NetToolsAppMsg msg;
    if (!net_tools_parse_app_msg(kFunc, record, msg)) return;
    ZEL_TRACE(3, kFunc, "id(%d)", static_cast<int>(msg.head.msg_id));
    switch (msg.head.msg_id & ~0x0Fu) {
        case 0x00:
            ProcessCommonMsg(record);
            break;
        case NET_TOOLS_MSG_NEARBY_BASE:
            ProcessNearbySimpleDetectMsg(record);
            break;
        case NET_TOOLS_MSG_UNUSED_BASE:
            break;
        case NET_TOOLS_MSG_CONNECTIVITY_BASE:
            ProcessConnectivityDetectMsg(record);
            break;
        case NET_TOOLS_MSG_SIMPLE_QOS_BASE:
            ProcessSimpleQosDetectMsg(record);
            break;
        default:
            log_bad_id(kFunc, msg);
            break;
    }
}

void ProcessCommonMsg(DREM_MSG_Record* record) {
    static const char* const kFunc = "ProcessCommonMsg";
    NetToolsAppMsg msg;
    if (!net_tools_parse_app_msg(kFunc, record, msg)) return;
    switch (msg.head.msg_id) {
        case NET_TOOLS_MSG_SOCK_CREATE:
            register_socket(kFunc, msg);
            break;
        case NET_TOOLS_MSG_SOCK_DESTROY:
            unregister_sockets(kFunc, msg);
            break;
        case NET_TOOLS_MSG_SOCK_CREATE_PROXY: {
            DetectSockCreateMsg body;
            if (read_sock_create(kFunc, msg, body)) NetToolsMsg::instance().create_proxy_socket(body);
            break;
        }
        default:
            log_bad_id(kFunc, msg);
            break;
    }
}

void ProcessNearbySimpleDetectMsg(DREM_MSG_Record* record) {
    process_detect_group("ProcessNearbySimpleDetectMsg", NET_TOOLS_MSG_NEARBY_BASE, record);
}

void ProcessConnectivityDetectMsg(DREM_MSG_Record* record) {
    process_detect_group("ProcessConnectivityDetectMsg", NET_TOOLS_MSG_CONNECTIVITY_BASE, record);
}

void ProcessSimpleQosDetectMsg(DREM_MSG_Record* record) {
    process_detect_group("ProcessSimpleQosDetectMsg", NET_TOOLS_MSG_SIMPLE_QOS_BASE, record);
}
