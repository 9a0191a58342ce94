// Memory kept by NTLM handshakes: a host that re-creates its channels
// through an NTLM proxy runs thousands of them, so each must give back what
// it took.
#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "commonlib/nettools/httptunnel/ntlm_sspi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/os_adapter/drem_os.h"
#include "support/heap_usage.h"
#include "support/ntlm_acceptor.h"
#include "support/ntlm_challenge.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"
#include "tunnel_test_util.h"
#include "zel/http_proxy_data.h"
#include "zel/nettools.h"

namespace {

using Pieces = std::vector<std::string>;
constexpr int kHandshakes = 1000;
constexpr int kWarmUp = 20;
constexpr double kMaxBytesPerHandshake = 1024;

class NtlmGrowthTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_ntlm_user_file(dir_.file("users"), "TESTDOM:alice:Secret1\n");
        HttpProxyData::get_instance()->set_proxy_addr("127.0.0.1");
        sspi_global_init();
    }
    void TearDown() override { HttpProxyData::get_instance()->clear_proxy_config(); }

    ScratchDir dir_;
    const std::string challenge_ = b64_encode(ntlm_test::build());
};

// Average growth of the heap per call of step over n calls, after a few
// calls that let one-time set-up happen.
template <typename Step>
double growth_per_call(int n, Step step) {
    for (int i = 0; i < kWarmUp; ++i) {
        step();
    }
    const size_t before = heap_in_use();
    for (int i = 0; i < n; ++i) {
        step();
    }
    const size_t after = heap_in_use();
    return after > before ? static_cast<double>(after - before) / n : 0.0;
}

TEST_F(NtlmGrowthTest, CurrentUserHandshakesThroughAProxyKeepNoMemory) {
    const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + challenge_ +
                               "\r\nContent-Length: 0\r\n\r\n";
    ScriptedProxy proxy(
        [&](const std::string&, size_t index) {
            return index == 0 ? Pieces{answer} : Pieces{"HTTP/1.1 200 Connection established\r\n\r\n"};
        },
        0);
    ASSERT_TRUE(proxy.ok());
    proxy.keep_requests(false);
    int failures = 0;
    const double growth = growth_per_call(kHandshakes, [&] {
        Fd fd(connect_tcp("127.0.0.1", proxy.port()));
        failures += zel_http_proxy_connect(fd.get(), "127.0.0.2", 7777) != 0 ? 1 : 0;
    });
    EXPECT_EQ(failures, 0);
    RecordProperty("bytes_per_handshake", std::to_string(growth));
    std::printf("heap growth: %.1f bytes per handshake over %d\n", growth, kHandshakes);
    EXPECT_LT(growth, kMaxBytesPerHandshake);
}

TEST_F(NtlmGrowthTest, ExplicitCredentialHandshakesKeepNoMemory) {
    int failures = 0;
    const double growth = growth_per_call(kHandshakes, [&] {
        SspiNtlmContext ctx{};
        char* token = nullptr;
        uint32_t len = 0;
        bool ok =
            sspi_auth_create_ntlm_type1_message("TESTDOM\\bob", "Other2", "HTTP", "127.0.0.1", &ctx, &token, &len) == 0;
        DREM_MemFreeD(token, __LINE__, __FILE__);
        token = nullptr;
        ok = ok && sspi_auth_decode_ntlm_type2_message(challenge_.c_str(), &ctx) == 0;
        ok = ok && sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx, &token, &len) == 0;
        DREM_MemFreeD(token, __LINE__, __FILE__);
        sspi_auth_cleanup_ntlm(&ctx);
        failures += ok ? 0 : 1;
    });
    EXPECT_EQ(failures, 0);
    RecordProperty("bytes_per_handshake", std::to_string(growth));
    std::printf("heap growth: %.1f bytes per handshake over %d\n", growth, kHandshakes);
    EXPECT_LT(growth, kMaxBytesPerHandshake);
}

}  // namespace
