// What the fixtures of peer programs (dnsmasq, coturn, tinyproxy, squid)
// share: a scratch directory for the program's files, the program itself,
// and a start on a free loopback port. The program is stopped and reaped
// before its directory goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/scratch_dir.h"

class PeerFixture {
public:
    PeerFixture(const PeerFixture&) = delete;
    PeerFixture& operator=(const PeerFixture&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }

protected:
    PeerFixture() = default;
    ~PeerFixture() = default;

    struct Launch {
        std::vector<std::string> argv;
        std::vector<std::string> env;  // "NAME=value" set for the program
    };
    // Runs launch_for(port) on a port from free_port() until ready(port),
    // trying up to three ports: a free port can be taken again before the
    // program binds it. The program's output goes to the scratch file
    // output; error() says what failed, with that output.
    void start(uint16_t (*free_port)(), const std::string& output, const std::function<Launch(uint16_t)>& launch_for,
               const std::function<bool(uint16_t)>& ready);

    ScratchDir dir_;
    PeerProcess process_;
    std::string error_;

private:
    uint16_t port_ = 0;
    bool ok_ = false;
};
