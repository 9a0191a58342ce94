// A real coturn STUN server on 127.0.0.1 at a free port (UDP and TCP),
// started by the constructor (which waits until it answers a Binding
// Request) and stopped and reaped by the destructor. A missing turnserver
// makes ok() false, with the reason in error().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/scratch_dir.h"

struct CoturnOptions {
    // Further turnserver arguments, e.g. "--fingerprint".
    std::vector<std::string> extraArgs;
};

class CoturnFixture {
public:
    explicit CoturnFixture(const CoturnOptions& options = {});
    ~CoturnFixture() = default;
    CoturnFixture(const CoturnFixture&) = delete;
    CoturnFixture& operator=(const CoturnFixture&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    std::string log() const { return ScratchDir::read(dir_.file("turnserver.log")); }

private:
    ScratchDir dir_;
    PeerProcess process_;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::string error_;
};

// A bare Binding Request (20-byte header, no attributes) with a random
// transaction id.
std::vector<uint8_t> stun_bare_binding_request();
// True when reply is a Binding Success Response to request (same
// transaction id).
bool stun_is_binding_success_for(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply);
