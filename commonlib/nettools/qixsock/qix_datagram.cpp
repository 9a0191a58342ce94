#include "commonlib/nettools/qixsock/qix_datagram.h"

#include <cstring>

namespace qixsock {

namespace {

constexpr uint8_t kTag[2] = {0xFF, 0x01};
constexpr uint8_t kLongMarker[4] = {0xFF, 0x02, 0xEC, 0xEC};

}  // namespace

void write_header(uint8_t* out, uint16_t port_net, bool long_header) {
    std::memcpy(out, kTag, sizeof kTag);
    std::memcpy(out + sizeof kTag, &port_net, sizeof port_net);
    if (long_header) {
        std::memcpy(out + kShortHeader, kLongMarker, sizeof kLongMarker);
    }
}

ParsedHeader parse_header(const uint8_t* in, int n, bool accept_long) {
    if (n < kShortHeader || std::memcmp(in, kTag, sizeof kTag) != 0) {
        return {0, 0};
    }
    uint16_t port_net = 0;
    std::memcpy(&port_net, in + sizeof kTag, sizeof port_net);
    if (accept_long && n >= kLongHeader && std::memcmp(in + kShortHeader, kLongMarker, sizeof kLongMarker) == 0) {
        return {kLongHeader, port_net};
    }
    return {kShortHeader, port_net};
}

}  // namespace qixsock
