// DetectBase: state transitions, time windows, pacing, site checks, the
// probe-packet accessors in both layouts, and its UDP socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

// Checks all 56 pairs of current state and requested state, each on a fresh object. A refused
// request must return 1 and also leave the state as it was.
TEST(DetectBaseStateTest, TransitionTable) {
    // accepted[new][current]
    const bool accepted[8][7] = {
        {1, 1, 1, 1, 1, 1, 1},  // 0 from any
        {1, 0, 0, 0, 0, 0, 0},  // 1 from 0
        {1, 1, 0, 0, 0, 0, 0},  // 2 from 0 or 1
        {1, 1, 1, 1, 1, 1, 1},  // 3 from any
        {0, 0, 1, 0, 0, 0, 0},  // 4 from 2
        {0, 0, 0, 0, 1, 0, 0},  // 5 from 4
        {1, 1, 1, 1, 1, 1, 1},  // 6 from any
        {0, 0, 0, 0, 0, 0, 0},  // 7 never
    };
    // The paths that reach each current state through accepted steps.
    const std::vector<std::vector<uint32_t>> reach = {{}, {1}, {2}, {3}, {2, 4}, {2, 4, 5}, {6}};
    // The requested value runs to 7 but the current state only to 6, because no accepted step
    // leads into 7.
    for (uint32_t next = 0; next < 8; ++next) {
        for (uint32_t cur = 0; cur < 7; ++cur) {
            DetectBase d;
            // A state can only be set up through accepted steps, so state 5 is reached by 2, 4, 5.
            // The ASSERTs stop the test if that walk fails, before a wrong starting state can be
            // taken for a wrong table entry.
            for (uint32_t step : reach[cur]) ASSERT_EQ(0u, d.set_state(step));
            ASSERT_EQ(static_cast<int32_t>(cur), d.get_state());
            const uint32_t r = d.set_state(next);
            // For example, 4 requested in state 2 returns 0 and reads back 4; 4 requested in state
            // 1 returns 1 and reads back 1.
            EXPECT_EQ(accepted[next][cur] ? 0u : 1u, r) << cur << "->" << next;
            EXPECT_EQ(static_cast<int32_t>(accepted[next][cur] ? next : cur), d.get_state());
        }
    }
    DetectBase d;
    // A value far beyond the table is refused in the same way as 7.
    EXPECT_EQ(1u, d.set_state(200));
}

// set_running returns the value it replaces, so a caller can tell whether it was the one that
// changed the flag: the first call gives 0, the second gives the 1 stored before.
TEST(DetectBaseStateTest, RunningFlagExchanges) {
    DetectBase d;
    EXPECT_EQ(1, d.is_initialised());
    EXPECT_EQ(0, d.set_running(1));
    EXPECT_EQ(1, d.is_running());
    EXPECT_EQ(1, d.set_running(0));
    EXPECT_EQ(0, d.is_running());
}

TEST(DetectBaseClockTest, TimeWindows) {
    struct {
        uint32_t start, end, current, out;
    } const cases[] = {
        {10, 10, 10, 1},
        {10, 20, 10, 0},
        {10, 20, 20, 0},
        {10, 20, 21, 1},
        {10, 20, 9, 1},
        {0xFFFFFFF0, 0x10, 0x5, 0},
        {0xFFFFFFF0, 0x10, 0x20, 1},
        {0xFFFFFFF0, 0x10, 0xFFFFFFF0, 0},
        {0xFFFFFFF0, 0x10, 0x10, 0},
        {0xFFFFFFF0, 0x10, 0xFFFFFFEF, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, DetectBase::time_is_out_range(c.start, c.end, c.current))
            << std::hex << c.start << " " << c.end << " " << c.current;
    }
    EXPECT_EQ(5u, DetectBase::time_diff(0xFFFFFFFE, 3));
}

// The runtime counts from the creation of the object, in milliseconds. The upper limit of 100
// leaves room for a slow machine, and 29 after a 30 ms sleep leaves one for rounding.
TEST(DetectBaseClockTest, RuntimeStartsNearZero) {
    DetectBase d;
    const int32_t t = d.get_runtime_current();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 100);
    std::this_thread::sleep_for(30ms);
    EXPECT_GE(d.get_runtime_current(), 29);
}

// The clock is the OS adapter's run time, so the manual clock moves it; it
// keeps 32 bits and wraps.
TEST(DetectBaseClockTest, RuntimeFollowsTheManualClockAndWraps) {
    drem_seam::UseManualClock(7000);
    DetectBase d;
    EXPECT_EQ(d.get_runtime_current(), 0);
    drem_seam::AdvanceClock(1234);
    EXPECT_EQ(d.get_runtime_current(), 1234);
    drem_seam::AdvanceClock((uint64_t{1} << 31) - 1234);
    EXPECT_EQ(d.get_runtime_current(), INT32_MIN);
    const uint32_t before = static_cast<uint32_t>(d.get_runtime_current());
    drem_seam::AdvanceClock((uint64_t{1} << 31) + 5);
    EXPECT_EQ(d.get_runtime_current(), 5);
    EXPECT_EQ(DetectBase::time_diff(before, static_cast<uint32_t>(d.get_runtime_current())), (uint32_t{1} << 31) + 5);
    drem_seam::UseRealClock();
}

// precision_sleep on the manual clock: how far the clock must move before it returns.
TEST(DetectBaseClockTest, PrecisionSleepLengths) {
    // In these rows the wait is one less than asked, with two exceptions: 1 still waits 1, and 45
    // stops at 40, the same as 41. Zero and negative requests return without sleeping at all.
    struct {
        int ask, sleeps;
    } const cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {40, 39}, {41, 40}, {45, 40}, {-5, 0}};
    // Has to be set before the worker starts, so that its sleep waits on the manual clock and
    // shows up in ManualSleepers.
    drem_seam::UseManualClock(1000000);
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            DetectBase::precision_sleep(c.ask);
            done = true;
        });
        if (c.sleeps > 0) {
            // The clock may move only after the worker has gone to sleep. An earlier advance would
            // pass before the sleep began and would not count towards it. Gives up after about one
            // second.
            for (int i = 0; i < 500 && drem_seam::ManualSleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
            EXPECT_EQ(drem_seam::ManualSleepers(), 1u) << "asked " << c.ask;
            // Stops one short of the expected length, then adds the last step. For a request of 3
            // the clock moves by 1, the worker must still be asleep, and one more step makes the 2
            // that releases it.
            drem_seam::AdvanceClock(static_cast<uint64_t>(c.sleeps - 1));
            // Real time, giving a worker that woke too early the chance to set done before it is
            // checked.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(done.load()) << "asked " << c.ask;
            drem_seam::AdvanceClock(1);
        }
        for (int i = 0; i < 200 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(done.load()) << "asked " << c.ask;
        if (!done.load()) drem_seam::AdvanceClock(1000);  // let it go, whatever it waits for
        t.join();
    }
    // The clock setting outlives this test, so later tests depend on it being put back.
    drem_seam::UseRealClock();
}

// check_token accepts a vector of this test-only type, so it is generic over the site type and
// needs just these two members. If it began to read another member, this test would no longer
// build.
struct Site {
    std::string auth_token;
    std::string auth_para;
};

// The results are 0 for an acceptable list, 29 for more than 10 sites and 30 for a bad token or
// parameter string. A token may have 1 to 64 characters and a parameter string 1 to 128; each
// limit is tried on both sides. An empty list is accepted.
TEST(DetectBaseTokenTest, SiteLists) {
    TraceCapture trace;
    const Site good{"t", std::string(128, 'p')};
    EXPECT_EQ(0, DetectBase::check_token(std::vector<Site>{}));
    EXPECT_EQ(0, DetectBase::check_token(std::vector<Site>(10, good)));
    EXPECT_EQ(29, DetectBase::check_token(std::vector<Site>(11, Site{})));  // tokens not looked at
    EXPECT_EQ(1u, trace.count("size of the sites(11) is larger than 10!"));
    EXPECT_EQ(0, DetectBase::check_token(std::vector<Site>{{std::string(64, 't'), "p"}}));
    // The bad entry stands second, after a good one, which shows that checking goes on past the
    // first site.
    EXPECT_EQ(30, DetectBase::check_token(std::vector<Site>{good, {"", "p"}}));
    EXPECT_EQ(30, DetectBase::check_token(std::vector<Site>{{std::string(65, 't'), "p"}}));
    EXPECT_EQ(30, DetectBase::check_token(std::vector<Site>{{"t", ""}}));
    EXPECT_EQ(30, DetectBase::check_token(std::vector<Site>{{"t", std::string(129, 'p')}}));
    // Counted over all the calls above. The eleven empty sites would have added to this number if
    // their tokens had been examined.
    EXPECT_EQ(1u, trace.count("size of auth_token(0) is invalid!"));
    EXPECT_EQ(1u, trace.count("size of auth_para(129) is invalid!"));
}

// Gives each test one zeroed packet and two objects that read it in different layouts. The stun
// object behaves like the normal one until Stun() is called, so a test that compares layouts must
// call it first.
class PacketTest : public ::testing::Test {
public:
    void SetUp() override { std::memset(pkt, 0, sizeof pkt); }
    uint8_t pkt[DETECT_PKT_BUF_LEN];
    DetectBase normal;
    DetectBase stun;
    void Stun() { stun.set_stun_mode(1); }
};

// Out-of-range bytes are corrected on reading, not on writing. Levels 0 to 6 are returned as
// stored and larger ones read as 1, while STUN mode reads 0 whatever the byte holds. A history
// count above 8 reads as 0, so a reader looping over it stays within the eight entries.
TEST_F(PacketTest, LevelAndHistoryCountReadingRules) {
    Stun();
    struct {
        uint8_t byte, level;
    } const levels[] = {{0, 0}, {6, 6}, {7, 1}, {200, 1}, {255, 1}};
    for (const auto& l : levels) {
        DetectBase::set_pkt_level(pkt, l.byte);
        EXPECT_EQ(l.level, normal.get_pkt_level(pkt, sizeof pkt)) << int(l.byte);
        EXPECT_EQ(0, stun.get_pkt_level(pkt, sizeof pkt));
        // The setter stores the byte unchanged, so 200 is still 200 in the packet although it
        // reads as level 1.
        EXPECT_EQ(l.byte, pkt[28]);
    }
    struct {
        uint8_t byte, num;
    } const his[] = {{0, 0}, {8, 8}, {9, 0}, {255, 0}};
    for (const auto& h : his) {
        DetectBase::set_pkt_his_num(pkt, h.byte);
        EXPECT_EQ(h.num, DetectBase::get_pkt_his_num(pkt, sizeof pkt));
    }
}

TEST_F(PacketTest, FieldOffsetsInBothLayouts) {
    Stun();
    struct Field {
        const char* name;
        void (*set)(DetectBase&, uint8_t*);
        size_t off;
        std::vector<uint8_t> bytes;
    };
    const Field normal_fields[] = {
        {"type", [](DetectBase& d, uint8_t* p) { d.set_pkt_type(p, 0x0102); }, 10, {0x01, 0x02}},
        {"magic",
         [](DetectBase& d, uint8_t* p) { d.set_pkt_magic(p, DETECT_PKT_MAGIC); },
         12,
         {0x21, 0x12, 0xA4, 0x42}},
        {"seq", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_seq(p, 0x01020304); }, 16, {1, 2, 3, 4}},
        {"test id", [](DetectBase& d, uint8_t* p) { d.set_pkt_test_id(p, 0x0A0B0C0D); }, 20, {0xA, 0xB, 0xC, 0xD}},
        {"time",
         [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_time(p, 0x11223344); },
         24,
         {0x11, 0x22, 0x33, 0x44}},
        {"len", [](DetectBase& d, uint8_t* p) { d.set_pkt_len(p, 1400); }, 30, {0x05, 0x78}},
        {"result", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_result(p, 7); }, 32, {0, 0, 0, 7}},
        {"his seq 3", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_his_seq(p, 3, 9); }, 56, {0, 0, 0, 9}},
        {"his time 7", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_his_time(p, 7, 5); }, 92, {0, 0, 0, 5}},
        {"status", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_status(p, 401); }, 96, {0, 0, 0x01, 0x91}},
        {"head", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_head(p); }, 0, {0xFF, 0x01}},
        {"mark", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_mark(p); }, 4, {0x80, 0x70}},
        {"pad", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_pad(p); }, 6, {0xEC, 0xEC}},
    };
    for (const Field& f : normal_fields) {
        std::memset(pkt, 0, sizeof pkt);
        f.set(normal, pkt);
        EXPECT_EQ(f.bytes, std::vector<uint8_t>(pkt + f.off, pkt + f.off + f.bytes.size())) << f.name;
        size_t nonzero = 0;
        for (uint8_t b : pkt) nonzero += b != 0;
        size_t expect = 0;
        for (uint8_t b : f.bytes) expect += b != 0;
        EXPECT_EQ(expect, nonzero) << f.name << " wrote elsewhere";
    }
    const Field stun_fields[] = {
        {"type", [](DetectBase& d, uint8_t* p) { d.set_pkt_type(p, 0x0001); }, 0, {0x00, 0x01}},
        {"len", [](DetectBase& d, uint8_t* p) { d.set_pkt_len(p, 0x0203); }, 2, {0x02, 0x03}},
        {"magic", [](DetectBase& d, uint8_t* p) { d.set_pkt_magic(p, DETECT_PKT_MAGIC); }, 4, {0x21, 0x12, 0xA4, 0x42}},
        {"test id", [](DetectBase& d, uint8_t* p) { d.set_pkt_test_id(p, 0x14); }, 8, {0, 0, 0, 0x14, 0, 0, 1, 0}},
        {"seq", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_seq(p, 0xDEADBEEF); }, 16, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"time", [](DetectBase&, uint8_t* p) { DetectBase::set_pkt_time(p, 0x01020304); }, 24, {1, 2, 3, 4}},
    };
    for (const Field& f : stun_fields) {
        std::memset(pkt, 0, sizeof pkt);
        f.set(stun, pkt);
        EXPECT_EQ(f.bytes, std::vector<uint8_t>(pkt + f.off, pkt + f.off + f.bytes.size())) << "stun " << f.name;
    }
    // The getters read back what the setters wrote, at the mode's offsets.
    std::memset(pkt, 0, sizeof pkt);
    stun.set_pkt_type(pkt, 0x0101);
    stun.set_pkt_test_id(pkt, 0x14);
    DetectBase::set_pkt_time(pkt, 99);
    EXPECT_EQ(0x0101, stun.get_pkt_type(pkt, sizeof pkt));
    EXPECT_EQ(0x14u, stun.get_pkt_test_id(pkt, sizeof pkt));
    EXPECT_EQ(0u, stun.get_pkt_time(pkt, sizeof pkt));
    EXPECT_EQ(99u, normal.get_pkt_time(pkt, sizeof pkt));
}

// The stored result is 0 throughout, so each 3 comes from the getter itself. It is returned when
// the type is not 0x0102 or the packet ends before the field does, which keeps such packets from
// reading as result 0.
TEST_F(PacketTest, ResultCountsOnlyInResultPackets) {
    DetectBase::set_pkt_result(pkt, 0);
    normal.set_pkt_type(pkt, 0x0101);
    EXPECT_EQ(3u, normal.get_pkt_result(pkt, sizeof pkt));
    normal.set_pkt_type(pkt, 0x0102);
    EXPECT_EQ(0u, normal.get_pkt_result(pkt, sizeof pkt));
    // The field covers bytes 32 to 35, so 36 bytes are needed.
    EXPECT_EQ(3u, normal.get_pkt_result(pkt, 35));  // too short for the field
}

// The token field is bytes 32 to 95 and the parameter field bytes 96 to 223. A shorter string is
// filled up with 0xFF, and the byte after the field must stay untouched.
TEST_F(PacketTest, AuthTokenAndParaFill) {
    DetectBase::set_pkt_auth_token(pkt, "0123456789");
    EXPECT_EQ(0, std::memcmp(pkt + 32, "0123456789", 10));
    for (int i = 42; i < 96; ++i) EXPECT_EQ(0xFF, pkt[i]) << i;
    EXPECT_EQ(0, pkt[96]);
    const std::string full(64, 'x');
    DetectBase::set_pkt_auth_token(pkt, full.c_str());
    EXPECT_EQ(0, std::memcmp(pkt + 32, full.data(), 64));
    // A token of the full 64 characters leaves no fill and writes no terminating zero into the
    // next field. This has to be checked before the parameter string is written at 96.
    EXPECT_EQ(0, pkt[96]);
    DetectBase::set_pkt_auth_para(pkt, "para");
    EXPECT_EQ(0, std::memcmp(pkt + 96, "para", 4));
    for (int i = 100; i < 224; ++i) EXPECT_EQ(0xFF, pkt[i]) << i;
    EXPECT_EQ(0, pkt[224]);
    TraceCapture trace;
    DetectBase::set_pkt_auth_para(pkt, std::string(129, 'p').c_str());  // too long: refused, logged
    EXPECT_EQ(0, pkt[224]);
    EXPECT_EQ(1u, trace.count("secure function return error err="));
}

TEST_F(PacketTest, ReadersRefusePacketsTooShortForTheirField) {
    std::memset(pkt, 0xAA, sizeof pkt);
    Stun();
    struct {
        const char* name;
        uint32_t (*read)(PacketTest&, uint32_t len);
        uint32_t need;
    } const reads[] = {
        {"head", [](PacketTest& t, uint32_t n) -> uint32_t { return DetectBase::get_pkt_head(t.pkt, n); }, 2},
        {"version", [](PacketTest& t, uint32_t n) -> uint32_t { return DetectBase::get_pkt_version(t.pkt, n); }, 9},
        {"type", [](PacketTest& t, uint32_t n) -> uint32_t { return t.normal.get_pkt_type(t.pkt, n); }, 12},
        {"stun type", [](PacketTest& t, uint32_t n) -> uint32_t { return t.stun.get_pkt_type(t.pkt, n); }, 2},
        {"magic", [](PacketTest& t, uint32_t n) -> uint32_t { return t.normal.get_pkt_magic(t.pkt, n); }, 16},
        {"seq", [](PacketTest& t, uint32_t n) -> uint32_t { return DetectBase::get_pkt_seq(t.pkt, n); }, 20},
        {"test id", [](PacketTest& t, uint32_t n) -> uint32_t { return t.normal.get_pkt_test_id(t.pkt, n); }, 24},
        {"time", [](PacketTest& t, uint32_t n) -> uint32_t { return t.normal.get_pkt_time(t.pkt, n); }, 28},
        {"len", [](PacketTest& t, uint32_t n) -> uint32_t { return t.normal.get_pkt_len(t.pkt, n); }, 32},
        {"his time 7", [](PacketTest& t, uint32_t n) -> uint32_t { return DetectBase::get_pkt_his_time(t.pkt, n, 7); },
         96},
        {"status", [](PacketTest& t, uint32_t n) -> uint32_t { return DetectBase::get_pkt_status(t.pkt, n); }, 100},
    };
    for (const auto& r : reads) {
        EXPECT_EQ(0u, r.read(*this, r.need - 1)) << r.name;
        EXPECT_NE(0u, r.read(*this, r.need)) << r.name;
    }
    EXPECT_EQ(0u, DetectBase::get_pkt_his_seq(pkt, sizeof pkt, 8));  // index out of the history
}

// A head passes when at least 20 bytes are there, version and magic match, and the sequence is
// below the limit. The test spoils one condition at a time and repairs it before the next, so each
// refusal has a single cause.
TEST_F(PacketTest, HeadCheck) {
    normal.set_pkt_version(pkt, DETECT_PKT_VERSION);
    normal.set_pkt_magic(pkt, DETECT_PKT_MAGIC);
    DetectBase::set_pkt_seq(pkt, 5);
    EXPECT_TRUE(normal.check_pkt_head(pkt, 20, 6));
    EXPECT_FALSE(normal.check_pkt_head(pkt, 19, 6));  // the sequence is not all there
    EXPECT_FALSE(normal.check_pkt_head(pkt, 20, 5));  // sequence equal to the limit
    // A sequence with the top bit set is refused even under the largest limit, though as an
    // unsigned number it is smaller.
    DetectBase::set_pkt_seq(pkt, 0x80000000);
    EXPECT_FALSE(normal.check_pkt_head(pkt, 20, 0xFFFFFFFF));
    DetectBase::set_pkt_seq(pkt, 0);
    pkt[8] = 17;
    EXPECT_FALSE(normal.check_pkt_head(pkt, 20, 6));
    pkt[8] = DETECT_PKT_VERSION;
    // Flips one bit inside the magic at 12 to 15. Flipping it again restores the packet, and the
    // check that follows confirms nothing else had been wrong.
    pkt[14] ^= 1;
    EXPECT_FALSE(normal.check_pkt_head(pkt, 20, 6));
    pkt[14] ^= 1;
    EXPECT_TRUE(normal.check_pkt_head(pkt, 20, 6));
    // In STUN mode the magic is looked for at 4.
    Stun();
    // The normal layout's magic is still at 12, but bytes 4 to 7 are zero, so the STUN reader
    // refuses the packet until the magic is written there too.
    EXPECT_FALSE(stun.check_pkt_head(pkt, 20, 6));
    stun.set_pkt_magic(pkt, DETECT_PKT_MAGIC);
    EXPECT_TRUE(stun.check_pkt_head(pkt, 20, 6));
}

// Random draws may repeat, so at least five different values out of eight are enough. A field that
// was drawn once and reused would give just one.
TEST_F(PacketTest, RandomFieldIsDrawnFresh) {
    std::vector<uint16_t> seen;
    for (int i = 0; i < 8; ++i) {
        DetectBase::set_pkt_random(pkt);
        seen.push_back(DetectBase::get_pkt_random(pkt, sizeof pkt));
    }
    // std::unique drops only neighbouring duplicates, so the values have to be sorted before they
    // are counted.
    std::sort(seen.begin(), seen.end());
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
}

// F_GETFD fails on a closed descriptor and has no side effects on an open one. Descriptor numbers
// get reused, so the answer is meaningful only while nothing else has been opened since the close.
bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Overrides the virtual bind step with a nonzero result, so that create_socket takes its failure
// path without a real port conflict.
class FailingBind : public DetectBase {
public:
    int bind_port(int) override { return 7; }
};

// The handle shares ownership of the descriptor: copies refer to the same socket, which closes
// when the last one is reset. The number is kept as a plain int so that it can still be probed
// after that.
TEST(DetectBaseSocketTest, NonBlockingUdpSocketClosesWithItsLastHolder) {
    auto d = std::make_shared<DetectBase>();
    DetectSockHandle h = d->create_socket();
    ASSERT_TRUE(h);
    const int fd = *h;
    EXPECT_TRUE(FdOpen(fd));
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len));
    EXPECT_EQ(SOCK_DGRAM, type);
    int rcv = 0;
    // getsockopt writes the used size back into len, so it is set again before the second call.
    len = sizeof rcv;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GE(rcv, 629145);  // Linux reports twice what was set, within its limits
    DetectSockHandle copy = h;
    h.reset();
    EXPECT_TRUE(FdOpen(fd));
    copy.reset();
    EXPECT_FALSE(FdOpen(fd));
}

TEST(DetectBaseSocketTest, RefusedBindGivesNoSocket) {
    TraceCapture trace;
    FailingBind d;
    EXPECT_FALSE(d.create_socket());
    EXPECT_EQ(1u, trace.count("[detect_base] bind failed port is 7 and before 64"));
}

// The server binds to port 0 and asks the kernel which port it got, so the test can't collide with
// a port in use. The client then uses send without an address, which works only if init_socket has
// connected the socket.
TEST(DetectBaseSocketTest, InitSocketConnectsToTheServer) {
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t alen = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &alen);
    DetectBase d;
    DetectSockHandle h = d.init_socket("127.0.0.1", ntohs(a.sin_port), 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(4, send(*h, "ping", 4, 0));
    char buf[8] = {0};
    EXPECT_EQ(4, recv(server, buf, sizeof buf, 0));
    close(server);
}

// A message can carry keys of objects held in a process-wide table. If the send of a 0x30 message
// is refused, nobody will pick up those holds, so send_detect_msg has to release them itself or
// the objects would stay alive.
TEST(DetectBaseMsgTest, RefusedRegistrationReleasesItsHolds) {
    NetToolsMsg::instance().finish();  // no bus module: every send is refused
    // Holds left by earlier tests would spoil the counts below.
    clear_shared_objs();
    auto d = std::make_shared<DetectBase>();
    DetectSockCreateMsg msg{};
    // The table is the only owner of this object, while the second key shares ownership with d.
    msg.sock_key = hold_shared_obj<DetectBase>(std::make_shared<DetectBase>());
    msg.detect_key = hold_shared_obj<DetectBase>(d);
    ASSERT_EQ(2u, shared_obj_count());
    EXPECT_NE(0u, d->send_detect_msg(0x30, 0, 0, &msg, sizeof msg));
    EXPECT_EQ(0u, shared_obj_count());
    // Back to one owner: the hold behind detect_key is gone, not merely uncounted.
    EXPECT_EQ(1, d.use_count());
    // Other ids carry no holds: nothing is released for them.
    msg.detect_key = hold_shared_obj<DetectBase>(d);
    // With id 0x01 the same message type is refused too, but the hold taken just above stays, so
    // the count is 1. The caller still owns the cleanup, done here by clearing the table.
    EXPECT_NE(0u, d->send_detect_msg(0x01, 1, 0, &msg, sizeof msg));
    EXPECT_EQ(1u, shared_obj_count());
    clear_shared_objs();
}

}  // namespace
