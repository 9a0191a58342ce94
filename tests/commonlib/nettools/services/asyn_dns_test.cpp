// NetToolsAsynDns against a real dnsmasq on a loopback port: request ids in
// blocks of 16 routed to the asking detector, answers on the DNS thread,
// and detectors that stopped or are gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/msg/test_detector.h"
#include "commonlib/nettools/net_tools_asyn_dns.h"
#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;  // network order
}

// The counter is shared with the test, which can therefore still read it after the detector has
// been destroyed.
class CountingDetector : public DetectBase {
public:
    explicit CountingDetector(std::shared_ptr<std::atomic<int>> calls) : m_calls(std::move(calls)) {}
    void recv_dns(const char*, uint32_t) override { m_calls->fetch_add(1); }

private:
    std::shared_ptr<std::atomic<int>> m_calls;
};

// Each test gets its own dnsmasq, and TearDown stops the DNS side before the fixture's members,
// the server among them, are destroyed. The service is one instance for the whole process, so ids
// and request counts carry over between tests; the tests compare with values read at their start,
// not with fixed numbers.
class AsynDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok()) << dns_.error();
        ASSERT_EQ(0, QEB_NETB_DnsSetServers(dns_.server().c_str()));
    }
    void TearDown() override { QEB_NETB_DnsStop(); }

    DnsmasqFixture dns_{DnsmasqOptions{{{"a.test", "10.1.0.1"},
                                        {"b.test", "10.1.0.2"},
                                        {"c.test", "10.1.0.3"},
                                        {"d.test", "10.2.0.4"},
                                        {"e.test", "10.2.0.5"},
                                        {"f.test", "10.2.0.6"}},
                                       {"test"}}};
    NetToolsAsynDns& svc_ = NetToolsAsynDns::instance();
};

TEST_F(AsynDnsTest, BlocksOfSixteenRouteEachAnswerToItsDetector) {
    TraceCapture trace;
    auto one = std::make_shared<RecordingDetector>();
    auto two = std::make_shared<RecordingDetector>();
    const uint32_t base = svc_.next_request_id();
    ASSERT_EQ(0u, base % 16);
    ASSERT_EQ(0, svc_.start_asyn_dns({"a.test", "b.test", "c.test"}, one.get()));
    ASSERT_EQ(0, svc_.start_asyn_dns({"d.test", "e.test", "f.test"}, two.get()));
    EXPECT_EQ(base + 32, svc_.next_request_id());
    ASSERT_TRUE(one->wait([&] { return one->dns_locked() == 3; }));
    ASSERT_TRUE(two->wait([&] { return two->dns_locked() == 3; }));
    std::map<std::string, uint32_t> got;
    for (const auto& d : one->dns()) got[d.host] = d.ip;
    EXPECT_EQ((std::map<std::string, uint32_t>{
                  {"a.test", Ip("10.1.0.1")}, {"b.test", Ip("10.1.0.2")}, {"c.test", Ip("10.1.0.3")}}),
              got);
    for (const auto& d : two->dns()) EXPECT_EQ(0x0A, d.ip & 0xFF) << d.host;
    for (const auto& d : two->dns()) EXPECT_EQ(2u, (d.ip >> 8) & 0xFF) << d.host;
    // The ids of the two blocks, name by name.
    for (uint32_t i = 0; i < 3; ++i) {
        const char* names[] = {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"};
        EXPECT_EQ(1u, trace.count(std::string("start dns(") + names[i] + ")req_id(" + std::to_string(base + i) + ")"));
        EXPECT_EQ(1u, trace.count(std::string("start dns(") + names[i + 3] + ")req_id(" +
                                  std::to_string(base + 16 + i) + ")"));
    }
    // An answer for any id of the second block reaches the second detector.
    svc_.notify_dns_res(base + 16 + 1, "direct.test", 0x04030201);
    ASSERT_TRUE(two->wait([&] { return two->dns_locked() == 4; }));
    EXPECT_EQ("direct.test", two->dns().back().host);
    EXPECT_EQ(3u, one->dns().size());
    svc_.stop_asyn_dns(one.get());
    svc_.stop_asyn_dns(two.get());
}

TEST_F(AsynDnsTest, AtMostSixteenNamesAndEmptyListsStillTakeABlock) {
    TraceCapture trace;
    auto det = std::make_shared<RecordingDetector>();
    std::vector<std::string> names;
    // The same name 17 times also shows that duplicates are not merged: the first 16 are each
    // asked and answered, the last is dropped, and the call still returns 0.
    for (int i = 0; i < 17; ++i) names.push_back("a.test");
    const uint32_t base = svc_.next_request_id();
    EXPECT_EQ(0, svc_.start_asyn_dns(names, det.get()));
    EXPECT_EQ(1u, trace.count("resolve dns num(17) is out of range(16)"));
    EXPECT_EQ(16u, trace.count("start dns(a.test)"));
    ASSERT_TRUE(det->wait([&] { return det->dns_locked() == 16; }));
    // Gives a seventeenth answer time to turn up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(16u, det->dns().size());
    EXPECT_EQ(0, svc_.start_asyn_dns({}, det.get()));
    // Two calls at 16 ids each make 32, though the second had no name to ask.
    EXPECT_EQ(base + 32, svc_.next_request_id());
    svc_.stop_asyn_dns(det.get());
}

TEST_F(AsynDnsTest, StopRemovesEveryBlockOfTheDetector) {
    TraceCapture trace;
    auto det = std::make_shared<RecordingDetector>();
    auto other = std::make_shared<RecordingDetector>();
    const size_t before = svc_.request_count();
    // The three calls below take the blocks at base, base + 16 and base + 32. The first and third
    // belong to det, which is why the late answers further down use those two ids.
    const uint32_t base = svc_.next_request_id();
    svc_.start_asyn_dns({"a.test"}, det.get());
    svc_.start_asyn_dns({"b.test"}, other.get());
    svc_.start_asyn_dns({"c.test"}, det.get());
    ASSERT_TRUE(det->wait([&] { return det->dns_locked() == 2; }));
    // Both of det's answers have arrived by now, yet its requests still count: an answer does not
    // remove its block, stop_asyn_dns does.
    EXPECT_EQ(before + 3, svc_.request_count());
    svc_.stop_asyn_dns(det.get());
    EXPECT_EQ(before + 1, svc_.request_count());
    // One such trace is written for each of the two blocks removed.
    EXPECT_EQ(2u, trace.count("remain("));
    svc_.notify_dns_res(base, "late.test", 1);
    svc_.notify_dns_res(base + 32, "late.test", 1);
    EXPECT_EQ(2u, det->dns().size());
    EXPECT_EQ(2u, trace.count("No detect found for"));
    svc_.stop_asyn_dns(det.get());
    EXPECT_EQ(3u, trace.count("No detect found for"));  // nothing left of it
    svc_.stop_asyn_dns(other.get());
}

TEST_F(AsynDnsTest, ADetectorGoneBeforeItsAnswerIsNotCalled) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto det = std::make_shared<CountingDetector>(calls);
    const uint32_t base = svc_.next_request_id();
    const size_t before = svc_.request_count();
    // A name that resolves could be answered before the reset below and raise the counter.
    ASSERT_EQ(0, svc_.start_asyn_dns({"nosuch.test"}, det.get()));  // NXDOMAIN: its callback routes nothing
    det.reset();
    TraceCapture trace;
    // The service was given a raw pointer, but it must neither keep the detector alive nor call
    // through the pointer once the last owner is gone. The block is still recorded here, and the
    // lookup has to notice that its detector has expired.
    svc_.notify_dns_res(base, "a.test", 1);
    EXPECT_EQ(0, calls->load());
    EXPECT_EQ(1u, trace.count("No detect found for"));
    EXPECT_EQ(before, svc_.request_count());  // the stale request went with it
}

TEST_F(AsynDnsTest, AnswersWithoutAnIpv4AddressAreNotRouted) {
    TraceCapture trace;
    auto det = std::make_shared<RecordingDetector>();
    const uint32_t base = svc_.next_request_id();
    ASSERT_EQ(0, svc_.start_asyn_dns({"nosuch.test"}, det.get()));
    // The callback runs on the DNS thread, so this polls for up to 500 times 10 ms, about 5 s.
    for (int i = 0; i < 500 && trace.count("resolve success num is zero") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(1u, trace.count("resolve success num is zero"));
    // The words go straight to the callback with 1 in the first of them, and the answer is traced
    // by its type instead of being routed.
    const uint32_t v6[2] = {1, 0x01020304};
    NetToolsAsynDns::dns_arecord_ind(0, "v6.test", v6, 1, 60, base);
    EXPECT_EQ(1u, trace.count("iptype=1"));
    const uint32_t none[2] = {0, 0};
    // An address count of 0 takes the same path as the failed lookup above, hence two traces in
    // total.
    NetToolsAsynDns::dns_arecord_ind(0, "zero.test", none, 0, 60, base);
    EXPECT_EQ(2u, trace.count("resolve success num is zero"));
    // A null host and a request id of 0 are both turned away as missing parameters, so 0 cannot
    // serve as a real id.
    NetToolsAsynDns::dns_arecord_ind(0, nullptr, none, 1, 60, base);
    NetToolsAsynDns::dns_arecord_ind(0, "x", none, 1, 60, 0);
    EXPECT_EQ(1u, trace.count("host(null)"));
    EXPECT_EQ(2u, trace.count("para is null!"));
    // det is still registered for base, so an empty list means that the answers were held back,
    // not that nobody was there to get them.
    EXPECT_EQ(0u, det->dns().size());
    // An object on the stack has no shared_ptr owner, and the service refuses such a detector with
    // 1.
    DetectBase not_shared;
    EXPECT_EQ(1, svc_.start_asyn_dns({"a.test"}, &not_shared));
    svc_.stop_asyn_dns(det.get());
}

}  // namespace
