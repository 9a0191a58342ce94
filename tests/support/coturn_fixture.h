// A real coturn STUN server on 127.0.0.1 at a free port (UDP and TCP),
// started by the constructor (which waits until it answers a Binding
// Request) and stopped and reaped by the destructor. A missing turnserver
// makes ok() false, with the reason in error().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/peer_fixture.h"

struct CoturnOptions {
    // Further turnserver arguments, e.g. "--fingerprint".
    std::vector<std::string> extraArgs;
};

class CoturnFixture : public PeerFixture {
public:
    explicit CoturnFixture(const CoturnOptions& options = {});

    std::string log() const { return ScratchDir::read(dir_.file("turnserver.log")); }
};

// A bare Binding Request (20-byte header, no attributes) with a random
// transaction id.
std::vector<uint8_t> stun_bare_binding_request();
// True when reply is a Binding Success Response to request (same
// transaction id).
bool stun_is_binding_success_for(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply);
