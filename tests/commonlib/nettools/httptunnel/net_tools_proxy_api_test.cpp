// The proxy, DSCP and address exports.
#include "zel/nettools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"
#include "tunnel_test_util.h"
#include "zel/http_proxy_data.h"

namespace {

using Pieces = std::vector<std::string>;
// The blank line after the status line ends the header block, so the connecting side can see where
// the proxy's reply stops without a body or a length.
const char* const kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

uint32_t ip(const char* text) {
    return inet_addr(text);
}

// The proxy settings live in one object shared by the whole process. A test that left a proxy
// behind would send the next test's connects through it, so the settings are cleared after each
// test.
class ProxyApiTest : public ::testing::Test {
protected:
    void TearDown() override { HttpProxyData::get_instance()->clear_proxy_config(); }
};

TEST_F(ProxyApiTest, SetProxyStoresAllFieldsOrClears) {
    HttpProxyData* settings = HttpProxyData::get_instance();
    EXPECT_EQ(zel_http_set_proxy("alice", "pw", "10.0.0.8", 3128), 0);
    EXPECT_EQ(settings->is_proxy_configed(), 1U);
    EXPECT_EQ(settings->get_proxy_addr(), ip("10.0.0.8"));
    EXPECT_EQ(settings->get_proxy_port(), 3128);
    EXPECT_STREQ(settings->get_proxy_name(), "alice");

    struct Case {
        const char* what;
        const char *name, *pwd, *addr;
        uint16_t port;
    } clearing[] = {
        {"port 0", "alice", "pw", "10.0.0.8", 0},
        {"no name", nullptr, "pw", "10.0.0.8", 3128},
        {"no password", "alice", nullptr, "10.0.0.8", 3128},
        {"no address", "alice", "pw", nullptr, 3128},
    };
    for (const Case& c : clearing) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(zel_http_set_proxy("alice", "pw", "10.0.0.8", 3128), 0);
        EXPECT_EQ(zel_http_set_proxy(c.name, c.pwd, c.addr, c.port), 0);
        EXPECT_EQ(settings->is_proxy_configed(), 0U);
        EXPECT_STREQ(settings->get_proxy_name(), "");
    }
}

TEST_F(ProxyApiTest, SetProxyRefusesTextsTooLongForTheirFields) {
    HttpProxyData* settings = HttpProxyData::get_instance();
    ASSERT_EQ(zel_http_set_proxy("alice", "pw", "10.0.0.8", 3128), 0);
    const std::string name(64, 'n'), pwd(256, 'p'), addr(64, 'a');
    EXPECT_EQ(zel_http_set_proxy(name.c_str(), "pw", "10.0.0.9", 8080), 1);
    EXPECT_EQ(zel_http_set_proxy("bob", pwd.c_str(), "10.0.0.9", 8080), 1);
    EXPECT_EQ(zel_http_set_proxy("bob", "pw", addr.c_str(), 8080), 1);
    EXPECT_STREQ(settings->get_proxy_name(), "alice");
    EXPECT_EQ(settings->get_proxy_port(), 3128);
    // The longest texts that fit are stored whole.
    EXPECT_EQ(zel_http_set_proxy(std::string(63, 'n').c_str(), std::string(255, 'p').c_str(), "10.0.0.9", 8080), 0);
    EXPECT_EQ(std::string(settings->get_proxy_name()), std::string(63, 'n'));
}

TEST_F(ProxyApiTest, ProxyConnectChecksItsArguments) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(zel_http_proxy_connect(-1, nullptr, 80), 4U);
    EXPECT_EQ(zel_http_proxy_connect(5, nullptr, 80), 1U);
    EXPECT_EQ(zel_http_proxy_connect_ex(nullptr, -1, "1.2.3.4", 80), 4U);
    EXPECT_EQ(trace.count("fd is invalid"), 2U);
    EXPECT_EQ(trace.count("addr is null"), 1U);
    EXPECT_NE(zel_http_proxy_connect_asyn(5, nullptr, 80, [](uint32_t, tagNET_TOOLS_E_ERROR) {}), 0);
    EXPECT_NE(zel_http_proxy_connect_asyn(5, "1.2.3.4", 80, nullptr), 0);
}

int g_fd = -1;
int recv_global(char* buffer, int length) {
    return static_cast<int>(recv(g_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT));
}

TEST_F(ProxyApiTest, ProxyConnectExReadsThroughTheReceiveFunction) {
    ASSERT_EQ(zel_http_set_proxy("alice", "pw", "127.0.0.1", 1), 0);
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    Fd fd(connect_tcp("127.0.0.1", proxy.port()));
    g_fd = fd.get();
    EXPECT_EQ(zel_http_proxy_connect_ex(&recv_global, fd.get(), "127.0.0.2", 443), 0U);
    EXPECT_EQ(zel_http_proxy_connect(fd.get(), "192.168.0.1", 443), 0U);
}

// zel_tcp_over_http_proxy: which way the connect goes and what the CONNECT
// names.
TEST_F(ProxyApiTest, TcpOverHttpProxyChoosesTheWay) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    EchoServer loopbackServer("127.0.0.1");
    ASSERT_TRUE(proxy.ok());
    ASSERT_TRUE(loopbackServer.ok());
    const uint16_t serverPort = loopbackServer.port();

    struct Case {
        const char* what;
        bool proxySet;
        bool proxyAddress;  // false: port only
        bool goodFd;
        const char* ip;
        uint16_t port;
        const char* domain;
        uint32_t code;
        const char* connectLine;  // first line expected at the proxy, NULL: none
        uint32_t usedDomain;
        bool direct;  // the server saw the connection
    } cases[] = {
        {"bad fd", true, true, false, "127.0.0.2", 443, nullptr, 1, nullptr, 0, false},
        {"NULL ip", true, true, true, nullptr, 443, nullptr, 1, nullptr, 0, false},
        {"port 0", true, true, true, "127.0.0.2", 0, nullptr, 1, nullptr, 0, false},
        {"host name as address", true, true, true, "localhost", 443, nullptr, 1, nullptr, 0, false},
        {"loopback with a proxy set: direct", true, true, true, "127.0.0.1", serverPort, "media.test", 0, nullptr, 0,
         true},
        {"no proxy: direct", false, true, true, "127.0.0.1", serverPort, nullptr, 0, nullptr, 0, true},
        {"proxy by port only: direct", true, false, true, "127.0.0.1", serverPort, nullptr, 0, nullptr, 0, true},
        {"public address", true, true, true, "127.0.0.2", 443, nullptr, 0, "CONNECT 127.0.0.2:443 HTTP/1.1", 0, false},
        {"public address, empty domain", true, true, true, "127.0.0.2", 443, "", 0, "CONNECT 127.0.0.2:443 HTTP/1.1", 0,
         false},
        {"public address with a domain", true, true, true, "127.0.0.2", 443, "media.test", 0,
         "CONNECT media.test:443 HTTP/1.1", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel_http_set_proxy(nullptr, nullptr, nullptr, 0);
        if (c.proxySet) {
            ASSERT_EQ(zel_http_set_proxy("alice", "pw", c.proxyAddress ? "127.0.0.1" : "0.0.0.0", proxy.port()), 0);
        }
        const size_t requestsBefore = proxy.requests().size();
        const size_t directBefore = loopbackServer.connections();
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        uint32_t usedDomain = 0;
        EXPECT_EQ(zel_tcp_over_http_proxy(c.goodFd ? fd.get() : -1, c.ip, c.port, c.domain, &usedDomain), c.code);
        EXPECT_EQ(usedDomain, c.usedDomain);
        const std::vector<std::string> requests = proxy.requests();
        if (c.connectLine != nullptr) {
            ASSERT_EQ(requests.size(), requestsBefore + 1);
            EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")), c.connectLine);
        } else {
            EXPECT_EQ(requests.size(), requestsBefore);
        }
        if (c.direct) {
            for (int i = 0; i < 100 && loopbackServer.connections() == directBefore; ++i) {
                usleep(10000);
            }
        }
        EXPECT_EQ(loopbackServer.connections(), directBefore + (c.direct ? 1 : 0));
    }
}

TEST_F(ProxyApiTest, TcpOverHttpProxyLogsRefusedArguments) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(zel_tcp_over_http_proxy(-1, "1.2.3.4", 80, nullptr, nullptr), 1U);
    EXPECT_EQ(zel_tcp_over_http_proxy(3, "not.an.address", 80, nullptr, nullptr), 1U);
    EXPECT_EQ(trace.count("para error fd=-1"), 1U);
    EXPECT_EQ(trace.count("DREM_Inet_Pton error fd=3 ret=0"), 1U);
}

TEST_F(ProxyApiTest, DscpIsReadBackForEachTrafficType) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0x88}, {4, 0xB8}, {5, 0xE0}};
    for (const auto& [type, tos] : cases) {
        SCOPED_TRACE(type);
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(zel_set_socket_dscp(fd.get(), type, nullptr), 0);
        int value = -1;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(fd.get(), IPPROTO_IP, IP_TOS, &value, &len), 0);
        EXPECT_EQ(value, tos);
    }
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(zel_set_socket_dscp(-1, 4, nullptr), 0);
    EXPECT_EQ(trace.count("QOSAddSocketToFlow failed."), 1U);
}

TEST_F(ProxyApiTest, PublicAddressTest) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"0.0.0.0", 0},    {"255.255.255.255", 0}, {"127.0.0.1", 0},   {"224.0.0.1", 0},   {"10.1.1.1", 0},
        {"172.16.0.1", 0}, {"172.31.255.255", 0},  {"192.168.3.4", 0}, {"169.254.1.1", 0}, {"127.0.0.2", 1},
        {"224.0.0.2", 1},  {"172.32.0.1", 1},      {"169.253.1.1", 1}, {"8.8.8.8", 1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(zel_is_public_ipv4(ip(text)), expected) << text;
    }
}

TEST_F(ProxyApiTest, LocalAddressesAreStoredAndTheLastOctetNeverLogged) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    HttpProxyData* settings = HttpProxyData::get_instance();
    EXPECT_EQ(zel_set_local_addr(ip("192.168.7.201"), ip("192.168.7.254")), 0);
    EXPECT_EQ(settings->get_local_addr(), ip("192.168.7.201"));
    EXPECT_EQ(settings->get_local_gw_addr(), ip("192.168.7.254"));
    EXPECT_EQ(trace.count("enter ip=0x0007a8c0, gw_ip=0x0007a8c0"), 1U);

    EXPECT_EQ(zel_set_local_addr_str("10.2.3.4", "10.2.3.1"), 0);
    EXPECT_EQ(settings->get_local_addr(), ip("10.2.3.4"));
    EXPECT_EQ(settings->get_local_gw_addr(), ip("10.2.3.1"));
    EXPECT_EQ(zel_set_local_addr_str("10.2.3.5:8080", ""), 0);
    EXPECT_EQ(settings->get_local_addr(), ip("10.2.3.5"));
    EXPECT_EQ(settings->get_local_gw_addr(), 0U);
    EXPECT_EQ(zel_set_local_addr_str("", "10.2.3.1"), 1);
    EXPECT_EQ(trace.count("domain/ip() is invalid"), 1U);
    EXPECT_EQ(zel_set_local_addr_str(nullptr, "10.2.3.1"), 0);
    EXPECT_EQ(zel_set_local_addr_str("10.9.9.9", nullptr), 0);
    EXPECT_EQ(settings->get_local_addr(), ip("10.2.3.5"));
}

TEST_F(ProxyApiTest, ProtocolCodesAsText) {
    const std::pair<uint32_t, const char*> detect[] = {{0, "STUN"}, {1, "STUN_CUSTOM"}, {2, "ICE"}, {3, "UNKNOW"}};
    for (const auto& [code, text] : detect) {
        EXPECT_STREQ(zel_get_detect_protocol_type_str(code), text);
    }
    const std::pair<uint32_t, const char*> trans[] = {
        {1, "TCP"}, {2, "UDP"}, {11, "ICMP"}, {3, "UNKNOW"}, {0, "UNKNOW"}};
    for (const auto& [code, text] : trans) {
        EXPECT_STREQ(zel_get_trans_protocol_type_str(code), text);
    }
}

}  // namespace
