// Media channels through a real tinyproxy CONNECT tunnel to the test media
// server on 127.0.0.2 (a public address to the library, so the proxy is
// used), with and without a server domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commonlib/mediaSocket/media_test_util.h"
#include "support/media_test_server.h"
#include "support/proxy_fixtures.h"
#include "zel/media.h"
#include "zel/nettools_proxy.h"

namespace {

using namespace media_test;

class MediaProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ClearEvents();
        ClearRecv();
        server.set_echo(true);
    }
    void TearDown() override {
        for (int m = 0; m < 4; ++m) DREM_MediaCloseSocket(sid, m);
        zel_http_set_proxy(nullptr, nullptr, nullptr, 0);
    }
    // The proxy outlives the media types: closed while the proxy is gone,
    // a channel would be re-created through it first.
    void UseProxy(const char* password = "s3cret") {
        proxy.emplace(options);
        ASSERT_TRUE(proxy->ok()) << proxy->error();
        ASSERT_EQ(zel_http_set_proxy("media", password, "127.0.0.1", proxy->port()), 0);
    }
    int Connect(int mediaType, int channels, const char* domain) {
        EXPECT_EQ(DREM_MediaCreateSocket(sid, mediaType, channels), 0);
        EXPECT_EQ(DREM_MediaRegisterRecvCallback(sid, mediaType, &RecvSink), 0);
        EXPECT_EQ(DREM_MediaSetEventCallback(sid, mediaType, &EventSink), 0);
        return DREM_MediaCreateChannel(sid, mediaType, "127.0.0.2", server.port(), domain);
    }
    void EchoesByteExact(int mediaType, int packets) {
        ClearRecv();
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < packets; ++i) {
            std::vector<uint8_t> p(static_cast<size_t>(100 + i * 37 % 1900), static_cast<uint8_t>(i));
            ASSERT_EQ(DREM_MediaSend(sid, 1, mediaType, p.data(), static_cast<int>(p.size()), 3), 0);
            sent.push_back(p);
        }
        ASSERT_TRUE(WaitRecv(sent.size(), 5000)) << TakeRecv().size();
        std::vector<std::vector<uint8_t>> got;
        for (const auto& r : TakeRecv()) got.push_back(r.payload);
        // Over several connections the order between them is not kept.
        std::sort(got.begin(), got.end());
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(got, sent);
    }

    TinyproxyOptions options{"media", "s3cret", {}};
    std::optional<Tinyproxy> proxy;
    std::unique_ptr<ScriptedProxy> scripted;
    MediaTestServer server{true};
    const uint32_t sid = 3003;
};

TEST_F(MediaProxyTest, TunnelToTheAddress) {
    UseProxy();
    ASSERT_EQ(Connect(0, 1, nullptr), 0);
    ASSERT_EQ(Connect(1, 4, ""), 0);
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 5; }, 3000));
    EchoesByteExact(0, 30);
    EchoesByteExact(1, 8);
    for (const auto& e : TakeEvents()) EXPECT_NE(e.eventId, 6);
    EXPECT_NE(proxy->log().find("127.0.0.2"), std::string::npos);
}

TEST_F(MediaProxyTest, TunnelToTheDomainRaisesEvent6PerChannel) {
    UseProxy();
    ASSERT_EQ(Connect(1, 4, "localhost"), 0);
    // Raised on the connect threads before the call returned.
    const auto ev = TakeEvents();
    ASSERT_EQ(ev.size(), 4u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.eventId, 6);
        EXPECT_EQ(e.errorCode, 0);
        EXPECT_EQ(e.mediaType, 1);
    }
    EchoesByteExact(1, 8);
    EXPECT_NE(proxy->log().find("localhost"), std::string::npos);
}

TEST_F(MediaProxyTest, ProxyRefusingTheTargetClosesTheType) {
    LogCapture log;
    options.connect_ports = {1};  // the server's port is not allowed
    UseProxy();
    EXPECT_EQ(Connect(0, 1, ""), -992);
    EXPECT_EQ(log.Count("proxy auth error! session id: 3003, mediaType: Video"), 1u);
    EXPECT_EQ(DREM_MediaSend(sid, 0, 0, "x", 1, 0), -994);
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(MediaProxyTest, RefusedPasswordClosesTheType) {
    UseProxy("wrong");
    EXPECT_EQ(Connect(0, 1, ""), -992);
    EXPECT_EQ(DREM_MediaSend(sid, 0, 0, "x", 1, 0), -994);
}

// Any other tunnel failure fails the channel alone, with event 5.
TEST_F(MediaProxyTest, BlockedTargetFailsTheChannelWithEvent5) {
    scripted = std::make_unique<ScriptedProxy>([](const std::string&, size_t) {
        return std::vector<std::string>{"HTTP/1.1 403 openproxy_blocked_url_list\r\n\r\n"};
    });
    ASSERT_TRUE(scripted->ok());
    ASSERT_EQ(zel_http_set_proxy("media", "s3cret", "127.0.0.1", scripted->port()), 0);
    EXPECT_EQ(Connect(1, 2, ""), -993);
    const auto ev = TakeEvents();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.eventId, 5);
        EXPECT_EQ(e.errorCode, 13);
    }
    // The type stays created, its channels closed.
    EXPECT_EQ(DREM_MediaCreateSocket(sid, 1, 2), 0);
}

}  // namespace
