// A real dnsmasq serving fixed answers on 127.0.0.1 at a free UDP port, for
// tests of name resolution. Started by the constructor (which waits until it
// answers), stopped and reaped by the destructor. A missing dnsmasq makes
// ok() false, with the reason in error().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_fixture.h"

struct DnsmasqOptions {
    // name -> dotted IPv4 address (also answers for names below it).
    std::vector<std::pair<std::string, std::string>> addresses;
    // Domains answered locally only: a name below one that is not listed in
    // addresses gets NXDOMAIN.
    std::vector<std::string> localDomains;
};

class DnsmasqFixture : public PeerFixture {
public:
    explicit DnsmasqFixture(const DnsmasqOptions& options);

    // "127.0.0.1:<port>", the form resolvers take as a server.
    std::string server() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string log() const { return ScratchDir::read(dir_.file("dnsmasq.log")); }
};
