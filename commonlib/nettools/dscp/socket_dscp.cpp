#include "commonlib/nettools/dscp/socket_dscp.h"

#include "commonlib/commlib_trace.h"

SocketDscp::SocketDscp() {
    if (QOS_CreateHandle(1, 0, &m_handle)) {
        ZEL_TRACE(2, "SocketDscp::SocketDscp", "QOSCreateHandle success. handle: %d", static_cast<int>(m_handle));
    } else {
        m_handle = 0;
        ZEL_TRACE(0, "SocketDscp::SocketDscp", "QOSCreateHandle failed. Error: %d", QOS_GetLastError());
    }
}

SocketDscp::~SocketDscp() {
    QOS_CloseHandle(m_handle);
    ZEL_TRACE(2, "SocketDscp::~SocketDscp", "~SocketDscp()");
}

SocketDscp& SocketDscp::instance() {
    static SocketDscp dscp;
    return dscp;
}

void SocketDscp::set_socket_dscp(int fd, int traffic_type, const sockaddr_in* server) {
    if (server != nullptr && (server->sin_port == 0 || server->sin_addr.s_addr == 0)) {
        ZEL_TRACE(1, "SocketDscp::set_socket_dscp",
                  "QOSAddSocketToFlow para error. srv_addr isn't nullptr, but addr is zero");
        server = nullptr;
    }
    QOS_FLOWID flow_id = 0;
    if (QOS_AddSocketToFlow(m_handle, fd, server, traffic_type, QOS_NON_ADAPTIVE_FLOW, &flow_id)) {
        ZEL_TRACE(2, "SocketDscp::set_socket_dscp", "QOSAddSocketToFlow success. handle(%d) fd(%d) level(%d)",
                  static_cast<int>(m_handle), fd, traffic_type);
    } else {
        ZEL_TRACE(0, "SocketDscp::set_socket_dscp",
                  "QOSAddSocketToFlow failed. err(%d) handle(%d) fd(%d) level(%d), flow_id(%d)", QOS_GetLastError(),
                  static_cast<int>(m_handle), fd, traffic_type, static_cast<int>(flow_id));
    }
}

uint32_t SocketDscp::get_tos_by_type(int traffic_type) {
    return QOS_TosForTrafficType(traffic_type);
}
