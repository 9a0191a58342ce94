// The multi-site test end to end through zel_detect_start_mult_site_client,
// against the library's echo server in a network namespace of the test's
// own: the best of a near and a far site, the bandwidth shared among three
// sites, delay and jitter added by a relay, a rejected token, and sites
// whose socket cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_jitter_relay.h"
#include "bw_ns_test.h"
#include "bw_scripted_peer.h"
#include "platform/dns/zel_dns.h"
#include "support/delay_relay.h"
#include "support/dnsmasq_fixture.h"

namespace {

using namespace std::chrono_literals;

// The tests share one pattern: build the sites, start the test, wait for its single callback in
// BwCallSink, then compare the results with what the relays saw on the wire.
class BwMultiSite : public BwNsEchoTest {};

TEST_F(BwMultiSite, NearSiteBeatsFarSite) {
    UdpDelayRelay far("127.0.0.1", "127.0.0.1", kBwEchoPort, RelayOptions{40, 0});
    ASSERT_TRUE(far.ok());
    // The far site comes first, so the near one cannot win by its place in the list.
    std::vector<SiteInfo> sites = {bw_site(7, "127.0.0.1", far.port()), bw_site(9, "127.0.0.1", kBwEchoPort)};
    const int threads = bw_task_count();
    ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
    EXPECT_EQ(sites[0].valid, 1u);
    EXPECT_EQ(sites[1].valid, 1u);
    const auto calls = BwCallSink::get().wait(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    const BwCall& c = calls[0];
    EXPECT_EQ(c.id, 0u);
    EXPECT_EQ(c.err, 0u);
    // The value is the index the caller gave the site, 9, and not its position 1.
    EXPECT_EQ(c.value, 9) << "the near site's index";
    ASSERT_EQ(c.results.size(), 2u);
    EXPECT_EQ(c.results[0].index, 7);
    EXPECT_EQ(c.results[1].index, 9);
    EXPECT_EQ(c.results[0].is_pre, 0u);
    // is_pre marks the preferred site, the same one that the callback's value names.
    EXPECT_EQ(c.results[1].is_pre, 1u);
    // The relay's 40 ms in each direction make a round trip of 80 ms; the bounds leave 2 ms below
    // for rounding and 20 ms above for scheduling.
    EXPECT_GE(c.results[0].a_delay, 78);
    EXPECT_LE(c.results[0].a_delay, 100);
    EXPECT_LT(c.results[1].a_delay, 10);
    EXPECT_GT(c.results[1].score, c.results[0].score);
    EXPECT_GT(c.results[0].score, 0);
    EXPECT_EQ(c.results[0].a_s_loss + c.results[0].a_r_loss + c.results[1].a_s_loss + c.results[1].a_r_loss, 0);
    EXPECT_EQ(trace_.count("level=4 len=1310 m_site_num=2"), 1u);
    EXPECT_EQ(trace_.text().find("token-of-the-site"), std::string::npos) << "tokens are never logged";
    EXPECT_TRUE(bw_threads_back_to(threads)) << "the test's threads have ended";
    // Leaves time for a wrong second callback to arrive before the calls are counted again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(BwCallSink::get().calls().size(), 1u);
}

TEST_F(BwMultiSite, ThreeSitesShareTheBandwidth) {
    std::vector<std::unique_ptr<BwJitterRelay>> relays;
    std::vector<SiteInfo> sites;
    for (int i = 0; i < 3; ++i) {
        relays.push_back(std::make_unique<BwJitterRelay>("127.0.0.1", "127.0.0.1", kBwEchoPort));
        ASSERT_TRUE(relays.back()->ok());
        sites.push_back(
            bw_site(static_cast<int16_t>(20 + i), "127.0.0.1", relays.back()->port(), 0, "token-" + std::to_string(i)));
    }
    ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
    const auto calls = BwCallSink::get().wait(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].err, 0u);
    ASSERT_EQ(calls[0].results.size(), 3u);
    std::vector<uint32_t> test_ids;
    for (int i = 0; i < 3; ++i) {
        const auto wire = relays[i]->to_server();
        ASSERT_EQ(wire.size(), 3u * 200 + 3) << "level 3: 200 packets a second for 3 seconds";
        for (const auto& p : wire) {
            ASSERT_EQ(p.len, 873u);
            ASSERT_EQ(p.head[28], 3);
            ASSERT_EQ(p.client_port, 64100 + i) << "bound from 64100 + slot";
            const std::string token = "token-" + std::to_string(i);
            ASSERT_EQ(std::memcmp(p.head.data() + 32, token.data(), token.size()), 0) << "each site its own token";
            ASSERT_EQ(p.head[32 + token.size()], 0xFF);
        }
        test_ids.push_back(wire[0].u32(20));
        EXPECT_EQ(calls[0].results[i].index, 20 + i);
        EXPECT_GT(calls[0].results[i].score, 6000);
    }
    EXPECT_NE(test_ids[0], test_ids[1]);
    EXPECT_NE(test_ids[1], test_ids[2]);
    int pre = 0;
    for (const auto& r : calls[0].results) pre += static_cast<int>(r.is_pre);
    EXPECT_EQ(pre, 1);
}

TEST_F(BwMultiSite, DelayAndJitterFromTheRelay) {
    struct Case {
        int delay;
        int jitter;
        // Twice the mean one-way delay lies inside these bounds: 2 x 20 = 40 ms without jitter,
        // and 2 x (20 + 6) = 52 ms with jitter of 0 to 12 ms.
        int delay_lo, delay_hi;    // round trip, ms
        // The mean gap between two independent whole numbers from 0 to 12 is 168 / 39, about 4.3,
        // which lies within 2 to 7.
        int jitter_lo, jitter_hi;  // each direction, ms
    } cases[] = {
        {20, 0, 39, 46, 0, 1},
        // Uniform jitter of 0..12 ms in each direction: mean one-way 26 ms,
        // mean difference of neighbours about 4.3 ms.
        {20, 12, 48, 60, 2, 7},
    };
    for (const Case& c : cases) {
        // The sink keeps earlier calls, so without this the second case would find the callback of
        // the first.
        BwCallSink::get().clear();
        // Seed 7 gives the same series of draws on every run, though which datagram gets which
        // draw depends on the order of arrival.
        BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort, c.delay, c.jitter, 7);
        ASSERT_TRUE(relay.ok());
        std::vector<SiteInfo> sites = {bw_site(1, "127.0.0.1", relay.port())};
        const int threads = bw_task_count();
        ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
        const auto calls = BwCallSink::get().wait(1, 10s);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].results.size(), 1u);
        const BwDetectResult& r = calls[0].results[0];
        EXPECT_GE(r.a_delay, c.delay_lo) << c.jitter;
        EXPECT_LE(r.a_delay, c.delay_hi) << c.jitter;
        EXPECT_GE(r.a_s_jitter, c.jitter_lo) << c.jitter;
        EXPECT_LE(r.a_s_jitter, c.jitter_hi) << c.jitter;
        EXPECT_GE(r.a_r_jitter, c.jitter_lo) << c.jitter;
        EXPECT_LE(r.a_r_jitter, c.jitter_hi) << c.jitter;
        // With jitter a datagram can overtake the one before it; packets out of order must not be
        // counted as lost.
        EXPECT_EQ(r.a_s_loss, 0);
        EXPECT_EQ(r.a_r_loss, 0);
        EXPECT_TRUE(bw_threads_back_to(threads));
    }
}

TEST_F(BwMultiSite, RejectedTokenGivesOneCallback) {
    // Answers every data packet as the echo server would, but with the
    // token rejected.
    BwScriptedPeer rejecting([](std::vector<uint8_t>& p, size_t) {
        // The size check also keeps the writes below, which reach up to byte 99, inside the
        // packet.
        if (p.size() < 224) return false;
        // 0x0101 is the type of an answer to a data packet, which itself has type 1.
        BwScriptedPeer::put16(p, 10, 0x0101);
        p[29] = 0;
        BwScriptedPeer::put32(p, 96, 401);
        return true;
    });
    // Both sites use the rejecting peer, so two rejections have to end in one callback and one log
    // line.
    std::vector<SiteInfo> sites = {bw_site(1, "127.0.0.1", rejecting.port()),
                                   bw_site(2, "127.0.0.1", rejecting.port())};
    const int threads = bw_task_count();
    ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
    const auto calls = BwCallSink::get().wait(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    // Error 31 comes with value 0 and no results, so no site is named as preferred.
    EXPECT_EQ(calls[0].err, 31u);
    EXPECT_EQ(calls[0].value, 0);
    EXPECT_TRUE(calls[0].results.empty());
    EXPECT_EQ(trace_.count("!!!auth_token_failed! please retry"), 1u);
    EXPECT_TRUE(bw_threads_back_to(threads));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(BwCallSink::get().calls().size(), 1u);
}

TEST_F(BwMultiSite, SiteWithoutSocketGivesError23) {
    DnsmasqFixture dns(DnsmasqOptions{{}, {"zelbw.test"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    ASSERT_EQ(QEB_NETB_DnsSetServers(dns.server().c_str()), 0);
    // Three ways for the second site to fail: a name that does not resolve, port 0 and an empty
    // address. The first case expects the line naming slot 1, the others the one comparing one
    // socket made with two wanted.
    struct Case {
        const char* ip;
        uint16_t port;
        const char* line;
    } cases[] = {
        {"nowhere.zelbw.test", kBwEchoPort, "para invalid(1)! ip(nowhere.zelbw.test) port(64000)"},
        {"127.0.0.1", 0, "[client_send_thread] size(1)!=num(2)"},
        {"", kBwEchoPort, "[client_send_thread] size(1)!=num(2)"},
    };
    for (const Case& c : cases) {
        BwCallSink::get().clear();
        // The first site is reachable, so its run does start and the test can see whether it is
        // stopped along with the failed one.
        BwJitterRelay first("127.0.0.1", "127.0.0.1", kBwEchoPort);
        std::vector<SiteInfo> sites = {bw_site(1, "127.0.0.1", first.port()), bw_site(2, c.ip, c.port)};
        // DNS is stopped before this count of threads and again before the later one, so that any
        // thread of its own stays out of both.
        QEB_NETB_DnsStop();
        const int threads = bw_task_count();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u) << c.ip;
        const auto calls = BwCallSink::get().wait(1, 10s);
        ASSERT_EQ(calls.size(), 1u) << c.ip;
        EXPECT_EQ(calls[0].err, 23u);
        EXPECT_TRUE(calls[0].results.empty());
        EXPECT_LT(calls[0].at - start, 2s) << "before any run could finish";
        EXPECT_GE(trace_.count(c.line), 1u) << c.line;
        // The run already started for the first site is stopped with the test.
        QEB_NETB_DnsStop();
        EXPECT_TRUE(bw_threads_back_to(threads));
        // The run of the first site is cut short: its count must stand still for 200 ms and remain
        // below 400.
        const size_t sent = first.to_server_count();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(first.to_server_count(), sent);
        EXPECT_LT(sent, 400u);
    }
    QEB_NETB_DnsStop();
}

}  // namespace
