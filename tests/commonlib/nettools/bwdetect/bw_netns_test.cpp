// A multi-site test across network namespaces: the client in the test's own
// namespace, the library's echo server in a second one behind a veth pair,
// and iptables dropping every tenth packet in one direction. A packet lost
// on the way out shows as send loss only, an answer lost on the way back
// (the server still saw the packet, as the next answers' history tells) as
// return loss only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bw_echo_server.h"
#include "bw_test_util.h"
#include "support/netns_fixture.h"

namespace {

using namespace std::chrono_literals;

struct LossCase {
    const char* name;
    bool in_server_ns;  // where the rule goes: the server's namespace or the client's
    const char* rule;   // iptables arguments
    int s_lo, s_hi;     // send loss, per mille
    int r_lo, r_hi;     // return loss, per mille
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kEveryTenth = "-m statistic --mode nth --every 10 --packet 0 -j DROP";

class BwAcrossNamespaces : public ::testing::TestWithParam<LossCase> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bw_enter_private_netns(&error)) << error;
        ns_ = std::make_unique<NetnsFixture>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        uint32_t rc = 1;
        std::thread start = ns_->thread_in([&rc] { rc = DetectServer::get_instance()->start_server(kBwEchoPort); });
        start.join();
        ASSERT_EQ(rc, 0u);
        BwCallSink::get().clear();
    }
    void TearDown() override {
        DetectServer::get_instance()->stop_server();
        DetectServer::destroy_instance();
        ns_.reset();
    }
    std::unique_ptr<NetnsFixture> ns_;
};

TEST_P(BwAcrossNamespaces, DirectionalLoss) {
    const LossCase& c = GetParam();
    if (c.rule[0] != '\0') {
        const std::string rule = std::string("iptables -A ") + c.rule + " " + kEveryTenth;
        const int rc = c.in_server_ns ? ns_->exec(rule) : run_command({"sh", "-c", rule});
        ASSERT_EQ(rc, 0) << rule;
    }
    std::vector<SiteInfo> sites = {bw_site(3, ns_->peer_ip(), kBwEchoPort)};
    ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
    const auto calls = BwCallSink::get().wait(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].err, 0u);
    ASSERT_EQ(calls[0].results.size(), 1u);
    const BwDetectResult& r = calls[0].results[0];
    EXPECT_EQ(calls[0].value, 3);
    EXPECT_GE(r.a_s_loss, c.s_lo) << c.name;
    EXPECT_LE(r.a_s_loss, c.s_hi) << c.name;
    EXPECT_GE(r.a_r_loss, c.r_lo) << c.name;
    EXPECT_LE(r.a_r_loss, c.r_hi) << c.name;
    // Every tenth packet: never two in a row.
    EXPECT_LE(r.max_s_cont_loss, 1) << c.name;
    EXPECT_LE(r.max_r_cont_loss, 1) << c.name;
    EXPECT_LT(r.a_delay, 20) << c.name;
    EXPECT_GT(r.score, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BwAcrossNamespaces,
    ::testing::Values(LossCase{"none", false, "", 0, 0, 0, 0},
                      LossCase{"client egress", false, "OUTPUT -p udp --dport 64000", 95, 105, 0, 0},
                      LossCase{"server egress", true, "OUTPUT -p udp --sport 64000", 0, 0, 95, 105},
                      LossCase{"server ingress", true, "INPUT -p udp --dport 64000", 95, 105, 0, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

}  // namespace
