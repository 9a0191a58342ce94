// The library's echo server for the bandwidth tests.
#pragma once

#include <cstdint>

#include "commonlib/nettools/bwdetect/detect_server.h"

inline constexpr uint16_t kBwEchoPort = 64000;

// The echo server of the library on port 64000 of the calling thread's
// namespace, stopped at the end of the scope.
class BwEchoServer {
public:
    BwEchoServer() { rc_ = DetectServer::get_instance()->start_server(kBwEchoPort); }
    ~BwEchoServer() {
        DetectServer::get_instance()->stop_server();
        DetectServer::destroy_instance();
    }
    BwEchoServer(const BwEchoServer&) = delete;
    BwEchoServer& operator=(const BwEchoServer&) = delete;
    uint32_t rc() const { return rc_; }

private:
    uint32_t rc_ = 0;
};
