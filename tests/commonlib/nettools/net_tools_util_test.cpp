// The network helpers: address tests and formatting, the millisecond clock
// and the recursive lock.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commonlib/nettools/net_tools_util.h"
#include "support/trace_capture.h"

namespace {

// Checks the network helpers against tables of inputs and expected results, mostly at the edges
// where a range ends or a number wraps. Ip turns dotted text into the network byte order that the
// address helpers take, and fails the test if the text does not parse. Where a helper reports bad
// input by a trace line, the test counts those lines. The clock test depends on order: it needs a
// process in which the clock has not been started yet.
uint32_t Ip(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

TEST(NetToolsUtil, IsPublicIpv4) {
    struct Case {
        const char* ip;
        uint32_t isPublic;
    } cases[] = {
        {"0.0.0.0", 0},     {"255.255.255.255", 0}, {"127.0.0.1", 0},   {"127.0.0.2", 1},      {"224.0.0.1", 0},
        {"224.0.0.2", 1},   {"169.254.1.1", 0},     {"169.253.1.1", 1}, {"10.0.0.1", 0},       {"10.255.255.255", 0},
        {"11.0.0.1", 1},    {"172.15.255.255", 1},  {"172.16.0.0", 0},  {"172.31.255.255", 0}, {"172.32.0.1", 1},
        {"192.168.1.2", 0}, {"192.169.1.2", 1},     {"8.8.8.8", 1},     {"1.0.0.10", 1},       {"1.0.0.127", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_public_ipv4(Ip(c.ip)), c.isPublic) << c.ip;
    }
}

TEST(NetToolsUtil, Ipv4ToText) {
    // 16 bytes fit the longest address exactly: 15 characters and the terminator.
    char buf[16];
    ipv4_int2str(buf, sizeof buf, Ip("192.168.1.2"));
    EXPECT_STREQ(buf, "192.168.1.2");
    ipv4_int2str(buf, sizeof buf, Ip("255.255.255.255"));
    EXPECT_STREQ(buf, "255.255.255.255");

    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    char small[8];
    ipv4_int2str(small, sizeof small, Ip("192.168.1.2"));
    EXPECT_EQ(trace.count("secure function return error"), 1u);
}

TEST(NetToolsUtil, StrToIntAndArithmetic) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(net_str2int("123"), 123u);
    EXPECT_EQ(net_str2int(""), 0u);
    EXPECT_EQ(net_str2int("18446744073709551615"), UINT64_MAX);
    // One bad character voids the whole number: the result is 0, not the 12 read so far.
    EXPECT_EQ(net_str2int("12a"), 0u);
    EXPECT_EQ(trace.count("data(12a) is not number!"), 1u);
    // The value is kept modulo 2^64: 10^21 - 1 less 54 times 2^64 leaves 3875820019684212735. The
    // overrun is logged but the wrapped value is still returned.
    EXPECT_EQ(net_str2int("999999999999999999999"), 3875820019684212735u);
    EXPECT_EQ(trace.count("loop upper limit is over range!"), 1u);
    EXPECT_EQ(net_str2int(nullptr), 0u);

    EXPECT_EQ(net_time_diff(10, 25), 15u);
    // The 32-bit counter wrapped between the two times: 16 ticks up to zero and 16 after it make
    // 0x20.
    EXPECT_EQ(net_time_diff(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_STREQ(get_proto_name(1), "tcp");
    EXPECT_STREQ(get_proto_name(2), "udp");
    EXPECT_STREQ(get_proto_name(11), "ip");
    EXPECT_STREQ(get_proto_name(0), "ip");
}

TEST(NetToolsUtil, ClockBeforeStartAndAfter) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    // Before the clock is started, each call returns -1 and logs a line, hence the count of 2.
    EXPECT_EQ(get_runtime_current(), -1);
    EXPECT_EQ(get_runtime_current(), -1);
    EXPECT_EQ(trace.count("get_runtime_current: m_freq_time is null"), 2u);
    init_runtime_clock();
    const int64_t a = get_runtime_current();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t b = get_runtime_current();
    EXPECT_GE(a, 0);
    // Leaves 5 ms of slack below the 30 ms sleep for rounding to whole milliseconds. The upper
    // limit is wide so that a busy machine does not fail the test.
    EXPECT_GE(b - a, 25);
    EXPECT_LT(b - a, 2000);
}

TEST(NetToolsUtil, TickConversionDoesNotOverflow) {
    constexpr int64_t kNs = 1000000000;
    // Results are cut to whole milliseconds: 1999999 ticks at 10^9 per second give 1. The largest
    // input works if whole seconds and the remainder are converted apart, as its expected value
    // does: 9223372036 s * 1000 + 854 ms.
    struct Case {
        int64_t ticks;
        int64_t freq;
        int64_t ms;
    } cases[] = {
        {0, kNs, 0},
        {1999999, kNs, 1},
        {kNs * 86400 * 200, kNs, 1000LL * 86400 * 200},  // 200 days: ticks * 1000 would overflow
        {INT64_MAX, kNs, INT64_MAX / kNs * 1000 + INT64_MAX % kNs / 1000000},
        {30000, 10000, 3000},
        {-5000, 1000, -5000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net_ticks_to_ms(c.ticks, c.freq), c.ms) << c.ticks;
    }
}

TEST(NetToolsUtil, RecursiveMutexAndWaitingDestruction) {
    auto mutex = std::make_unique<NetToolsMutex>();
    {
        NetToolsLockGuard outer(mutex.get());
        // With a plain mutex this line would hang, as the outer guard still holds it.
        NetToolsLockGuard inner(mutex.get());  // the same thread may lock again
    }
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread holder([&] {
        NetToolsLockGuard lock(mutex.get());
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        released = true;
    });
    // The mutex must be destroyed while the other thread holds it, otherwise the test would pass
    // without any waiting.
    while (!held) {
        std::this_thread::yield();
    }
    // The mutex goes only once the holder has left it.
    mutex.reset();
    // The holder sets the flag before its guard unlocks, so a destructor that waited for the
    // unlock must find it true.
    EXPECT_TRUE(released.load());
    holder.join();
    // A guard given no mutex must come and go without locking anything.
    NetToolsLockGuard none(nullptr);
}

}  // namespace
