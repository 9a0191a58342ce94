// Where a CONNECT exchange stands. The values are those the tunnel has
// always kept in its 32-bit state field; only answers read in Type1Sent
// and ConnectSent are looked at.
#pragma once

#include <cstdint>

enum class TunnelState : uint32_t {
    Initial = 0,            // nothing sent yet, or the tunnel was reset
    Type1Sent = 1,          // the NTLM negotiate CONNECT is out
    ChallengeReceived = 2,  // the proxy's challenge is in, the answer is being built
    ConnectSent = 3,        // the last CONNECT is out; a 200 is awaited
    Established = 4,
    Failed = 5,
};

static_assert(sizeof(TunnelState) == sizeof(uint32_t));

constexpr const char* tunnel_state_name(TunnelState state) {
    switch (state) {
        case TunnelState::Initial:
            return "initial";
        case TunnelState::Type1Sent:
            return "type1-sent";
        case TunnelState::ChallengeReceived:
            return "challenge-received";
        case TunnelState::ConnectSent:
            return "connect-sent";
        case TunnelState::Established:
            return "established";
        case TunnelState::Failed:
            return "failed";
    }
    return "unknown";
}
