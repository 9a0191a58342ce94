// The simple QoS grading of one target's five probes, and the server table
// the detector builds its targets from.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "commonlib/nettools/detect/net_detect_data_new.h"
#include "commonlib/nettools/detect/simple_qos_detect.h"

namespace {

constexpr int kLost = -1;  // a probe sent but never answered
// The probe is left as the item constructs it, with no sequence number, send time or answer set
// here.
constexpr int kUnsent = -2;

// Builds the item that simple_qos_calc_result grades: delays[i] is how many ms probe i waited for
// its answer, and the sends are 300 ms apart from base. With base 1000 and delays {40, 60}, probe
// 0 goes out at 1000 and is answered at 1040, probe 1 at 1300 and 1360. Delays beyond the item's
// probes are ignored.
SimpleQosItem item_with(const std::vector<int>& delays, uint32_t base = 1000) {
    SimpleQosItem item;
    for (size_t i = 0; i < delays.size() && i < item.probes.size(); ++i) {
        SimpleQosProbe& p = item.probes[i];
        if (delays[i] == kUnsent) continue;
        p.seq = static_cast<uint32_t>(i + 1);
        p.sent = 1;
        p.send_time = base + static_cast<uint32_t>(i) * 300;
        if (delays[i] >= 0) {
            p.answered = 1;
            p.recv_time = p.send_time + static_cast<uint32_t>(delays[i]);
        }
    }
    return item;
}

// The delay fields are in ms, discard is a percentage of the five probes, and qos runs from 0 for
// the best grade to 3 for no answer at all.
struct CalcCase {
    const char* what;
    std::vector<int> delays;
    uint32_t average, max, min, discard, qos;
};

TEST(SimpleQosCalc, GradesByLossAndAverageDelay) {
    // Two lost of {100, lost, 120, lost, 140} give discard 40 and average 360 / 3 = 120: lost
    // probes stay out of the average. Loss is counted against five probes, not against those sent,
    // so two answers with three unsent give 60. The average is cut to an integer: 9 / 5 = 1.
    const CalcCase cases[] = {
        {"five answers 40..120 ms", {40, 60, 80, 100, 120}, 80, 120, 40, 0, 0},
        {"three answers at 120 ms average", {100, kLost, 120, kLost, 140}, 120, 140, 100, 40, 2},
        {"no answer", {kLost, kLost, kLost, kLost, kLost}, 3000, 3000, 3000, 100, 3},
        {"nothing sent", {kUnsent, kUnsent, kUnsent, kUnsent, kUnsent}, 3000, 3000, 3000, 100, 3},
        {"no loss, average 101 ms", {101, 101, 101, 101, 101}, 101, 101, 101, 0, 1},
        {"one lost, average 150 ms", {150, 150, 150, 150, kLost}, 150, 150, 150, 20, 1},
        {"one lost, average 151 ms", {151, 151, 151, 151, kLost}, 151, 151, 151, 20, 2},
        {"one answer", {kLost, kLost, 10, kLost, kLost}, 10, 10, 10, 80, 2},
        {"an answer after 3000 ms does not count", {3001, 20, 20, 20, 20}, 20, 20, 20, 20, 1},
        {"an answer at 3000 ms counts", {3000, 3000, 3000, 3000, 3000}, 3000, 3000, 3000, 0, 2},
        {"probes not all sent", {30, 30, kUnsent, kUnsent, kUnsent}, 30, 30, 30, 60, 2},
        {"integer average", {1, 2, 2, 2, 2}, 1, 2, 1, 0, 0},
    };
    for (const CalcCase& c : cases) {
        NetDetectResult r{};
        // Preset so that the checks below can show that the calculation leaves num and level as
        // the caller set them.
        r.num = 0x77;
        r.level = 4;
        simple_qos_calc_result(item_with(c.delays), r);
        EXPECT_EQ(c.average, r.average) << c.what;
        EXPECT_EQ(c.max, r.max) << c.what;
        EXPECT_EQ(c.min, r.min) << c.what;
        EXPECT_EQ(c.discard, r.discard) << c.what;
        EXPECT_EQ(c.qos, r.qos) << c.what;
        EXPECT_EQ(0x77u, r.num) << c.what;
        EXPECT_EQ(4u, r.level) << c.what;
    }
}

TEST(SimpleQosCalc, ClockWrapBetweenSendAndAnswer) {
    NetDetectResult r{};
    // The clock passes zero within the series: probe 0 goes out at 0xFFFFFF00, probe 1 300 ms
    // later at 44 and is answered at 94. The delays must still come out as 50.
    simple_qos_calc_result(item_with({50, 50, 50, 50, 50}, 0xFFFFFF00u), r);
    EXPECT_EQ(50u, r.average);
    EXPECT_EQ(0u, r.discard);
}

// Gives the address in network byte order. Text that does not parse gives 0, which is also what
// the table holds for a name not yet resolved.
uint32_t ip_of(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(NetDetectDataNew, DottedAddressesAreKnownAtOnceNamesWait) {
    // One instance serves the whole process, so the second call below works on the slots that the
    // first one filled.
    NetDetectDataNew& data = NetDetectDataNew::get_instance();
    data.set_multi_srv_name({"10.1.2.3", "srv.example", "", "192.0.2.7", "a.b", "198.51.100.1", "9.9.9.9", "8.8.8.8"});
    NetDetectDataNew::Srvs srvs = data.get_srvs();
    EXPECT_EQ("10.1.2.3", srvs[0].name);
    EXPECT_EQ(ip_of("10.1.2.3"), srvs[0].ip);
    EXPECT_EQ("srv.example", srvs[1].name);
    EXPECT_EQ(0u, srvs[1].ip);
    EXPECT_EQ("", srvs[2].name);
    EXPECT_EQ(ip_of("198.51.100.1"), srvs[5].ip);

    // Empty names keep their slot; names past the sixth are ignored; a
    // slot that turns from an address into a name loses its address.
    data.set_multi_srv_name({"", "", "172.16.0.1", "other.example"});
    srvs = data.get_srvs();
    EXPECT_EQ("10.1.2.3", srvs[0].name);
    EXPECT_EQ("srv.example", srvs[1].name);
    EXPECT_EQ(ip_of("172.16.0.1"), srvs[2].ip);
    EXPECT_EQ("other.example", srvs[3].name);
    EXPECT_EQ(0u, srvs[3].ip);
    // The second list has four entries, so it never reaches this slot: a shorter list does not
    // clear the rest.
    EXPECT_EQ("198.51.100.1", srvs[5].name);
}

}  // namespace
