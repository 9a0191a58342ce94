// Wire format of the header in front of every tunnel datagram.
#pragma once

#include <cstdint>

namespace qixsock {

inline constexpr int kShortHeader = 4;
inline constexpr int kLongHeader = 8;

inline int header_size(bool long_header) {
    return long_header ? kLongHeader : kShortHeader;
}

// Writes 0xFF 0x01, the port (network order, as it stands in a socket
// address) and, for the long form, 0xFF 0x02 0xEC 0xEC into out, which holds
// at least header_size(long_header) bytes.
void write_header(uint8_t* out, uint16_t port_net, bool long_header);

struct ParsedHeader {
    int size;           // bytes in front of the payload; 0: not a tunnel datagram
    uint16_t port_net;  // the port the sender asked for, network order
};

// Reads the header of a received datagram of n bytes. With accept_long a
// long header is taken off whole; without it only the short one is, as a
// sender without the flag never writes the long form.
ParsedHeader parse_header(const uint8_t* in, int n, bool accept_long);

}  // namespace qixsock
