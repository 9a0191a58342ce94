// get_addr_ipv4: dotted texts without DNS, names through a real dnsmasq on
// loopback, and texts too long for it.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "commonlib/nettools/net_tools_util.h"
#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"
#include "support/trace_capture.h"

namespace {

// Network byte order, the form that get_addr_ipv4 returns. A literal that does not parse fails the
// test but does not end it.
uint32_t Ip(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// ---------------------------------------------------------------- get_addr_ipv4
class GetAddrIpv4 : public ::testing::Test {
protected:
    // The server knows one name, host1.zeltest; absent.zeltest in the tests below has no record.
    GetAddrIpv4() : dnsmasq_(DnsmasqOptions{{{"host1.zeltest", "10.1.2.3"}}, {"zeltest"}}) {}
    void SetUp() override {
        ASSERT_TRUE(dnsmasq_.ok()) << dnsmasq_.error();
        ASSERT_TRUE(trace_.started());
    }
    // The resolver's server setting outlives a single test, so it is stopped here. TearDown runs
    // before the members are destroyed, so dnsmasq is still there at that moment.
    void TearDown() override { QEB_NETB_DnsStop(); }
    DnsmasqFixture dnsmasq_;
    TraceCapture trace_;
};

TEST_F(GetAddrIpv4, DottedTextNeedsNoDns) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    // Points the resolver at a port that the test itself reads, so that a query sent by mistake
    // would be found by drain() below.
    ASSERT_EQ(QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
    // The text is cut at the first colon and what follows is not checked: an empty port and
    // "abc:def" are both accepted.
    struct Case {
        const char* text;
        const char* ip;
    } cases[] = {
        {"10.0.0.1:8080", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"192.168.1.2:", "192.168.1.2"},
        {"1.2.3.4:abc:def", "1.2.3.4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_addr_ipv4(c.text), Ip(c.ip)) << c.text;
    }
    EXPECT_EQ(get_addr_ipv4(nullptr), 0u);
    EXPECT_EQ(get_addr_ipv4(""), 0u);
    EXPECT_EQ(silent.drain(), 0) << "no query was sent";
    // Null and empty text return 0 without a log line, unlike a name that fails to resolve.
    EXPECT_EQ(trace_.lines().size(), 0u) << trace_.text();
}

TEST_F(GetAddrIpv4, NamesThroughDnsmasq) {
    ASSERT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), 0);
    EXPECT_EQ(get_addr_ipv4("host1.zeltest"), Ip("10.1.2.3"));
    EXPECT_EQ(get_addr_ipv4("host1.zeltest:443"), Ip("10.1.2.3"));
    EXPECT_EQ(get_addr_ipv4("absent.zeltest"), 0u);
    EXPECT_EQ(trace_.count("DNS(absent.zeltest) Resolve is failed"), 1u);
    EXPECT_EQ(get_addr_ipv4("absent.zeltest:80"), 0u);
    // The count runs over the whole test, so 2 means that the second lookup logged its own
    // failure, again with the port removed from the name.
    EXPECT_EQ(trace_.count("DNS(absent.zeltest) Resolve is failed"), 2u);
}

TEST_F(GetAddrIpv4, OverlongTextFails) {
    ASSERT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), 0);
    const std::string tooLong = "10.0.0.1:" + std::string(119, '9');  // 128 characters
    ASSERT_EQ(tooLong.size(), 128u);
    EXPECT_EQ(get_addr_ipv4(tooLong.c_str()), 0u);
    // Text and terminating zero have to fit in 128 bytes, so 128 characters are one too many
    // although the address part is short.
    EXPECT_EQ(trace_.count("secure function return error"), 1u);
    // After the failed copy the name is empty and its lookup fails as well, so a single call
    // leaves both lines.
    EXPECT_EQ(trace_.count("DNS() Resolve is failed"), 1u);
    // 127 characters still fit: the port is cut and the address read.
    const std::string fits = "10.0.0.1:" + std::string(118, '9');
    EXPECT_EQ(get_addr_ipv4(fits.c_str()), Ip("10.0.0.1"));
}

}  // namespace
