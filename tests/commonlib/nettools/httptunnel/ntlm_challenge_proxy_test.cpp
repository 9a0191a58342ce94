// A proxy (or anyone on the plain-HTTP path to it) answering the negotiate
// CONNECT with a malformed challenge: the tunnel fails like any failed NTLM
// step, sends no authenticate token, and the host lives on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ntlm_acceptor.h"
#include "support/ntlm_challenge.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"
#include "support/trace_capture.h"
#include "tunnel_test_util.h"
#include "zel/http_proxy_data.h"
#include "zel/nettools.h"

namespace {

using Pieces = std::vector<std::string>;
using ntlm_test::put_u16;
using ntlm_test::put_u32;

// The challenge that made the mechanism write through NULL: UNICODE and a
// domain target type, an empty target name and no target information.
const char* const kCrashingChallenge = "TlRMTVNTUAACAAAAAAAAADgAAAABAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAA4AAAAAAAAAAAAAAA=";

class NtlmChallengeProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_ntlm_user_file(dir_.file("users"), "TESTDOM:alice:Secret1\n");
        HttpProxyData::get_instance()->set_proxy_addr("127.0.0.1");
    }
    void TearDown() override { HttpProxyData::get_instance()->clear_proxy_config(); }

    // One tunnel through a proxy that sends challenge (base64 text) to the
    // negotiate CONNECT and accepts any authenticate CONNECT.
    uint32_t run(const std::string& challenge, size_t* requests) {
        const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                                   challenge + "\r\nContent-Length: 0\r\n\r\n";
        ScriptedProxy proxy([&](const std::string&, size_t index) {
            return index == 0 ? Pieces{answer} : Pieces{"HTTP/1.1 200 Connection established\r\n\r\n"};
        });
        EXPECT_TRUE(proxy.ok());
        Fd fd(connect_tcp("127.0.0.1", proxy.port()));
        const uint32_t code = zel_http_proxy_connect(fd.get(), "127.0.0.2", 7777);
        *requests = proxy.requests().size();
        return code;
    }

    // A challenge the tunnel refuses: it fails after the negotiate CONNECT
    // alone, and the trace holds the line once.
    void expect_refused(const std::string& challenge, const std::string& line, const TraceCapture& trace) {
        size_t requests = 0;
        EXPECT_EQ(run(challenge, &requests), static_cast<uint32_t>(NET_TOOLS_E_OTHER));
        EXPECT_EQ(requests, 1U);
        EXPECT_EQ(trace.count(line), 1U);
    }

    ScratchDir dir_;
};

std::string with_u16(std::string msg, size_t at, uint16_t value) {
    put_u16(msg, at, value);
    return msg;
}

std::string with_u32(std::string msg, size_t at, uint32_t value) {
    put_u32(msg, at, value);
    return msg;
}

std::string challenge_with_info(const std::string& info) {
    ntlm_test::Challenge c;
    c.target_info = info;
    return ntlm_test::build(c);
}

TEST_F(NtlmChallengeProxyTest, WellFormedChallengeOpensTheTunnel) {
    size_t requests = 0;
    EXPECT_EQ(run(b64_encode(ntlm_test::build()), &requests), 0U);
    EXPECT_EQ(requests, 2U);
}

TEST_F(NtlmChallengeProxyTest, MalformedChallengesFailTheTunnelWithoutAnAuthenticateToken) {
    const std::string good = ntlm_test::build();
    const size_t size = good.size();
    const size_t name = ntlm_test::kTargetNameField;
    const size_t info = ntlm_test::kTargetInfoField;
    const auto av = ntlm_test::av_pair;
    struct Case {
        const char* what;
        std::string message;
    } cases[] = {
        {"target name length past the end", with_u16(good, name, static_cast<uint16_t>(size))},
        {"target name offset past the end", with_u32(good, name + 4, static_cast<uint32_t>(size))},
        {"target name offset huge", with_u32(good, name + 4, 0xFFFFFFF0U)},
        {"target name inside the header", with_u32(good, name + 4, 8)},
        {"target info length past the end", with_u16(good, info, static_cast<uint16_t>(size))},
        {"target info length huge", with_u16(good, info, 0xFFFF)},
        {"target info offset past the end", with_u32(good, info + 4, static_cast<uint32_t>(size - 2))},
        {"target info offset huge", with_u32(good, info + 4, 0xFFFFFFFFU)},
        {"empty target info", with_u16(good, info, 0)},
        {"empty name with a server target type", with_u16(with_u32(good, ntlm_test::kFlagsField, 0x00020001), name, 0)},
        {"header only", good.substr(0, 20)},
        {"one byte short of the header", good.substr(0, 47)},
        {"wrong signature", with_u32(good, 0, 0x4C544E4D)},
        {"negotiate message type", with_u32(good, 8, 1)},
        {"authenticate message type", with_u32(good, 8, 3)},
        {"AV pair longer than the block", challenge_with_info(av(2, "ab") + std::string("\x01\x00\xff\x00", 4))},
        {"no end of the AV pairs", challenge_with_info(av(2, ntlm_test::utf16("TESTDOM")))},
        {"end pair with a value", challenge_with_info(av(0, "xx"))},
        {"timestamp of 4 bytes", challenge_with_info(av(7, "abcd") + av(0, ""))},
        {"half an AV pair header", challenge_with_info(std::string("\x02\x00", 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        ASSERT_TRUE(trace.started());
        const std::string token = b64_encode(c.message);
        expect_refused(token, "NTLM handshake failure (bad type-2 message: ", trace);
        for (const std::string& line : trace.lines()) {
            EXPECT_EQ(line.find(token.substr(8, 16)), std::string::npos) << line;
        }
    }
}

TEST_F(NtlmChallengeProxyTest, ChallengeThatCrashedTheMechanismIsRefused) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    expect_refused(kCrashingChallenge, "bad type-2 message: target type without a target name, 56 bytes", trace);
}

TEST_F(NtlmChallengeProxyTest, EmptyOrUndecodableChallengeFailsTheTunnel) {
    const char* texts[] = {"", "=", "!!!!"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TraceCapture trace;
        ASSERT_TRUE(trace.started());
        expect_refused(text, "NTLM handshake failure (empty type-2 message)", trace);
    }
}

}  // namespace
