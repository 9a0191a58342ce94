// DSCP marking of sockets through the quality-of-service layer, with one
// handle for the whole process.
#pragma once

#include <netinet/in.h>
#include <cstdint>

#include "platform/qos/qos.h"

class SocketDscp {
public:
    SocketDscp();
    virtual ~SocketDscp();
    SocketDscp(const SocketDscp&) = delete;
    SocketDscp& operator=(const SocketDscp&) = delete;

    // The process-wide instance, opened on first use, closed at exit.
    static SocketDscp& instance();

    // Adds fd to a flow of the traffic type; failures are only logged.
    void set_socket_dscp(int fd, int traffic_type, const sockaddr_in* server);
    static uint32_t get_tos_by_type(int traffic_type);

private:
    QOS_HANDLE m_handle = 0;
};
