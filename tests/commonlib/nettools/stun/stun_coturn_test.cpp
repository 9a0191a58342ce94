// A real coturn on loopback answers the library's Binding Request (without
// the private header) and drops one whose FINGERPRINT is wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/coturn_fixture.h"
#include "zel/stun.h"

namespace {

// Sends the request and waits up to timeoutMs for a reply; empty when none.
std::vector<uint8_t> Exchange(uint16_t port, const std::vector<uint8_t>& request, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sending from an unbound socket gives it a free port, and the reply returns to that port.
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> reply;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error leaves reply empty, which callers read as no answer.
    if (poll(&p, 1, timeoutMs) == 1) {
        reply.resize(1500);
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return reply;
}

// Stores both sides' credentials in the table shared by the process, under a key that Build uses
// and TearDown removes.
class StunCoturn : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here ends SetUp and the test body is not run, but TearDown still is.
        ASSERT_TRUE(coturn_.ok()) << coturn_.error();
        StunIceInfo local{};
        std::memcpy(local.ufrag, "locUF", 5);
        std::memcpy(local.pwd, "local-pass-word", 15);
        StunIceInfo remote{};
        std::memcpy(remote.ufrag, "remUF", 5);
        std::memcpy(remote.pwd, "remote-pass-word", 16);
        ASSERT_EQ(DREM_StunSetLocalIceInfo("stun_audio_1", &local), 0);
        ASSERT_EQ(DREM_StunSetRemoteIceInfo("stun_audio_1", &remote), 0);
    }
    void TearDown() override { DREM_StunClearIceInfo("stun_audio_1"); }

    std::vector<uint8_t> Build() {
        std::vector<uint8_t> buf(256);
        // len goes in as the room in the buffer and comes back as the length written, to which the
        // buffer is then cut.
        int len = 256;
        EXPECT_EQ(DREM_StunBuildStunPacket("stun_audio_1", buf.data(), &len), 0);
        buf.resize(static_cast<size_t>(len));
        return buf;
    }

    CoturnFixture coturn_;
};

TEST_F(StunCoturn, AnswersWithBindingSuccessOfTheSameTransaction) {
    // Each round builds a new request, so the server must answer with that round's transaction id.
    for (int i = 0; i < 3; ++i) {
        auto request = Build();
        auto reply = Exchange(coturn_.port(), request, 2000);
        ASSERT_FALSE(reply.empty()) << coturn_.log();
        EXPECT_TRUE(stun_is_binding_success_for(request, reply));
    }
}

TEST_F(StunCoturn, DropsARequestWithABadFingerprint) {
    auto request = Build();
    ASSERT_GE(request.size(), 8u);
    // FINGERPRINT is the last attribute, so this flips one bit of its value and nothing else.
    // Flipping the same bit again restores the request.
    request.back() ^= 0x01;
    EXPECT_TRUE(Exchange(coturn_.port(), request, 500).empty());
    // The same request intact is answered, so the silence was the checksum.
    request.back() ^= 0x01;
    EXPECT_TRUE(stun_is_binding_success_for(request, Exchange(coturn_.port(), request, 2000)));
}

}  // namespace
