// The tunnel through real proxies started on loopback: tinyproxy with Basic
// authentication, squid with basic_ncsa_auth and squid with an NTLM helper
// that checks the tokens with a gss-ntlmssp acceptor.
#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/httptunnel/http_tunnel_asyn.h"
#include "commonlib/nettools/httptunnel/http_tunnel_runtime.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>

#include "support/ntlm_acceptor.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"
#include "support/trace_capture.h"
#include "tunnel_test_util.h"
#include "zel/http_proxy_data.h"

namespace {

// Bytes sent through an established tunnel come back from the echo server.
void expect_echo(int fd) {
    const std::string probe = "echo through the tunnel";
    ASSERT_EQ(send(fd, probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
    EXPECT_EQ(read_for(fd, probe.size(), 3000), probe);
}

class RealProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(echo_.ok());
        ASSERT_TRUE(localEcho_.ok());
        use_ntlm_user_file(dir_.file("client_users"), "TESTDOM:alice:Secret1\n");
    }
    void TearDown() override {
        http_tunnel_stop_workers();
        HttpProxyData::get_instance()->clear_proxy_config();
    }

    void use_credentials(const char* user, const char* pwd, uint16_t proxy_port) {
        HttpProxyData* settings = HttpProxyData::get_instance();
        settings->set_proxy_addr("127.0.0.1");
        settings->set_proxy_port(proxy_port);
        settings->set_proxy_name(user);
        settings->set_proxy_pwd(pwd);
    }

    // One tunnel over a fresh connection to the proxy; when it is
    // established, the echo is checked through it.
    tagNET_TOOLS_E_ERROR tunnel(uint16_t proxy_port, const char* host, uint16_t port) {
        Fd fd(connect_tcp("127.0.0.1", proxy_port));
        EXPECT_GE(fd.get(), 0);
        const tagNET_TOOLS_E_ERROR code =
            http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), host, port);
        if (code == NET_TOOLS_E_SUCCESS) {
            expect_echo(fd.get());
        }
        return code;
    }

    ScratchDir dir_;
    // 127.0.0.2 counts as public; "localhost" is the name of 127.0.0.1.
    EchoServer echo_{"127.0.0.2"};
    // It takes its port from echo_, so it must stay declared after it. With one port number on
    // both addresses, a proxy that allows a single port can reach either server.
    EchoServer localEcho_{"127.0.0.1", echo_.port()};
};

TEST_F(RealProxyTest, TinyproxyWithBasicAuthentication) {
    Tinyproxy proxy({"alice", "s3cret", {echo_.port()}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    use_credentials("alice", "s3cret", proxy.port());
    EXPECT_EQ(tunnel(proxy.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(tunnel(proxy.port(), "localhost", echo_.port()), NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(echo_.connections(), 1U);
    EXPECT_EQ(localEcho_.connections(), 1U);

    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    // 401 Unauthorized is none of the recognised answers.
    use_credentials("alice", "wrong", proxy.port());
    EXPECT_EQ(tunnel(proxy.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_OTHER);
    EXPECT_EQ(trace.count("http_connect response error HTTP/1.0 401 Unauthorized"), 1U);
    // 403 Access violation for a port outside ConnectPort.
    use_credentials("alice", "s3cret", proxy.port());
    EXPECT_EQ(tunnel(proxy.port(), "127.0.0.2", static_cast<uint16_t>(echo_.port() + 1)), NET_TOOLS_E_OTHER);
    EXPECT_EQ(trace.count("http_connect response error HTTP/1.1 403 Access violation"), 1U);
}

TEST_F(RealProxyTest, TinyproxyWithoutAuthenticationTakesTheNtlmNegotiate) {
    Tinyproxy proxy({"", "", {echo_.port()}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    use_credentials("", "", proxy.port());
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(tunnel(proxy.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(trace.count("http connect auth mode is ntlm addr=127.0.0.2"), 1U);
    EXPECT_EQ(trace.count("http_connect 200OK"), 1U);
}

TEST_F(RealProxyTest, SquidWithBasicNcsaAuth) {
    Squid squid(SquidOptions{{{"alice", "s3cret"}, {"bob", "b0b"}}, "", ""});
    ASSERT_TRUE(squid.ok()) << squid.error();
    use_credentials("bob", "b0b", squid.port());
    EXPECT_EQ(tunnel(squid.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_SUCCESS);
    use_credentials("alice", "s3cret", squid.port());
    EXPECT_EQ(tunnel(squid.port(), "localhost", echo_.port()), NET_TOOLS_E_SUCCESS);
    // A refused password gets squid's 407 page.
    use_credentials("alice", "wrong", squid.port());
    EXPECT_EQ(tunnel(squid.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_OTHER);
    EXPECT_NE(squid.access_log().find("TCP_DENIED/407"), std::string::npos);
}

class SquidNtlmTest : public RealProxyTest {
protected:
    // The empty first list leaves Basic out; users is the account list the helper checks tokens
    // against.
    SquidOptions ntlm(const std::string& users) { return SquidOptions{{}, ZEL_SQUID_NTLM_HELPER, users}; }
};

TEST_F(SquidNtlmTest, FullHandshakeOnOneKeepAliveConnection) {
    Squid squid(ntlm("TESTDOM:alice:Secret1\n"));
    ASSERT_TRUE(squid.ok()) << squid.error();
    use_credentials("", "", squid.port());
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(tunnel(squid.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(trace.count("http_connect response need auth HTTP/1.1 407"), 1U);
    EXPECT_EQ(trace.count("recv 200 Connection established!"), 1U);
    EXPECT_EQ(tunnel(squid.port(), "localhost", echo_.port()), NET_TOOLS_E_SUCCESS);
    // squid writes a tunnel's line once it has closed: the 407 challenge,
    // then the tunnel of the authenticated user.
    const std::regex tunnelLine("TCP_TUNNEL/200 [0-9]+ CONNECT 127\\.0\\.0\\.2:" + std::to_string(echo_.port()) +
                                " TESTDOM.+alice");
    std::string log;
    std::smatch match;
    for (int i = 0; i < 300 && !std::regex_search(log, match, tunnelLine); ++i) {
        usleep(10000);
        log = squid.access_log();
    }
    ASSERT_TRUE(std::regex_search(log, match, tunnelLine)) << log;
    EXPECT_LT(log.find("TCP_DENIED/407"), static_cast<size_t>(match.position(0))) << log;
}

TEST_F(SquidNtlmTest, WrongPasswordIsRefused) {
    Squid squid(ntlm("TESTDOM:alice:Other2\n"));
    ASSERT_TRUE(squid.ok()) << squid.error();
    use_credentials("", "", squid.port());
    EXPECT_EQ(tunnel(squid.port(), "127.0.0.2", echo_.port()), NET_TOOLS_E_OTHER);
    EXPECT_EQ(echo_.connections(), 0U);
}

struct AsynResult {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    uint32_t fd = 0;
    // Starts as a failure, so a result that was never filled in cannot pass for success.
    tagNET_TOOLS_E_ERROR code = NET_TOOLS_E_OTHER;
};
// Global because the callback is a plain function without a context argument. Nothing sets done
// back to false, so another test that uses it must do so first.
AsynResult g_asyn;

void on_asyn(uint32_t fd, tagNET_TOOLS_E_ERROR code) {
    std::lock_guard<std::mutex> lock(g_asyn.mutex);
    g_asyn.fd = fd;
    g_asyn.code = code;
    g_asyn.done = true;
    g_asyn.cv.notify_all();
}

TEST_F(RealProxyTest, AsynchronousTunnelThroughTinyproxy) {
    Tinyproxy proxy({"alice", "s3cret", {echo_.port()}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    use_credentials("alice", "s3cret", proxy.port());
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(
        http_tunnel_proxy_connect_asyn(nullptr, static_cast<uint32_t>(fd.get()), "127.0.0.2", echo_.port(), &on_asyn),
        0);
    std::unique_lock<std::mutex> lock(g_asyn.mutex);
    ASSERT_TRUE(g_asyn.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_asyn.done; }));
    EXPECT_EQ(g_asyn.fd, static_cast<uint32_t>(fd.get()));
    EXPECT_EQ(g_asyn.code, NET_TOOLS_E_SUCCESS);
    expect_echo(fd.get());
}

}  // namespace
