// A probe run's pacing on the manual clock: runs whose clock crosses the
// 32-bit wrap, and the sender's catch-up after a stall. The socket calls go
// through the OS adapter's scripted hooks (sends recorded, answers echoed),
// and the clock moves only once both threads of the run wait on it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bw_data_template.h"
#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_client_base.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "platform/os_adapter/no_destructor.h"

namespace {

using namespace std::chrono_literals;
using RunPtr = std::shared_ptr<DetectCliPktAnyTime>;

constexpr uint64_t kClockBase = 50000;
constexpr uint64_t kWrap31 = uint64_t{1} << 31;
constexpr uint64_t kWrap32 = uint64_t{1} << 32;

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One UDP socket whose sends are recorded instead of sent; with answers on,
// each packet comes back on the next receive as the echo server would
// answer it, stamped with the packet's own send time as the server time.
class ScriptedLink {
public:
    struct Sent {
        uint32_t seq;
        uint32_t stamp;  // the run clock the packet carries
    };

    explicit ScriptedLink(bool answer) : answer_(answer) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        fd_ = fd;
        sock_ = make_detect_sock_handle(fd, false);
        drem_seam::SetSendHook([this](int fd, const void* buf, int len, int* result, int* err) {
            if (fd != fd_ || len < static_cast<int>(DETECT_PKT_HEAD_LEN)) return false;
            on_send(static_cast<const uint8_t*>(buf), len);
            *result = len;
            *err = 0;
            return true;
        });
        drem_seam::SetRecvHook([this](int fd, void* buf, int len, int* result, int* err) {
            if (fd != fd_) return false;
            *result = take_answer(static_cast<uint8_t*>(buf), len);
            *err = *result < 0 ? DREM_WSAEWOULDBLOCK : 0;
            return true;
        });
    }
    ~ScriptedLink() { drem_seam::ClearSocketHooks(); }
    ScriptedLink(const ScriptedLink&) = delete;
    ScriptedLink& operator=(const ScriptedLink&) = delete;

    const DetectSockHandle& sock() const { return sock_; }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    size_t answers_waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.size();
    }

private:
    void on_send(const uint8_t* p, int len) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back({get32(p + 16), get32(p + 24)});
        if (!answer_) return;
        std::vector<uint8_t> a(p, p + len);
        a[10] = 0x01;  // data answer 0x0101; the time at 24 stays as the server's
        a[11] = 0x01;
        a[29] = 0;  // no history
        put32(a.data() + 96, 0);
        answers_.push_back(std::move(a));
    }
    int take_answer(uint8_t* buf, int len) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answers_.empty()) return -1;
        const std::vector<uint8_t> a = std::move(answers_.front());
        answers_.pop_front();
        const int n = std::min(len, static_cast<int>(a.size()));
        std::memcpy(buf, a.data(), static_cast<size_t>(n));
        return n;
    }

    const bool answer_;
    int fd_ = -1;
    DetectSockHandle sock_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::deque<std::vector<uint8_t>> answers_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Both threads of the run wait on the manual clock, the send thread after
// its n-th packet. A sleeper counted once n packets are out is the send
// thread's next sleep: the receive thread accounts for at most one.
bool SenderWaitsAfter(const ScriptedLink& link, size_t n) {
    return WaitUntil([&] { return link.count() >= n && drem_seam::ManualSleepers() == 2; });
}

// Moves the clock by the receive thread's 1 ms pause and waits until it
// has read every answer waiting and sleeps again: the answers arrive at
// most 1 ms after their packets left, however the threads are scheduled.
bool AnswersRead(const ScriptedLink& link) {
    drem_seam::AdvanceClock(1);
    return WaitUntil([&] { return link.answers_waiting() == 0 && drem_seam::ManualSleepers() == 2; });
}

class BwRunClockTest : public ::testing::Test {
protected:
    void SetUp() override { drem_seam::UseManualClock(kClockBase); }
    void TearDown() override { EndRun(); }
    // Stops the run, lets its threads end and puts the real clock back.
    void EndRun() {
        // A stopped run's threads see the flag at their next wake-up, on
        // the clock they sleep on.
        if (run_) run_->stop();
        for (int i = 0; i < 100 && drem_seam::ManualSleepers() != 0; ++i) {
            drem_seam::AdvanceClock(40);
            WaitUntil([] { return drem_seam::ManualSleepers() == 0; }, 20ms);
        }
        drem_seam::UseRealClock();
        if (run_ && !HasFailure()) run_->stop_and_join();
        // A run whose send thread lost its deadline cannot be joined: it is
        // kept for the life of the process rather than hanging the binary.
        if (run_ && HasFailure()) {
            static drem_util::NoDestructor<std::vector<RunPtr>> stuck;
            stuck.get().push_back(std::move(run_));
        }
        run_.reset();
        link_.reset();
    }
    void Start(uint8_t level, uint32_t seconds, bool answer, uint64_t run_clock_at_start) {
        link_ = std::make_unique<ScriptedLink>(answer);
        run_ = std::make_shared<DetectCliPktAnyTime>(link_->sock(), level, seconds);
        run_->m_pkt_len = bw_level(level).pkt_len;
        if (run_clock_at_start != 0) drem_seam::AdvanceClock(run_clock_at_start);
        const std::vector<uint8_t> tmpl = BwDataTemplate(level, "clock-token", "clock-para");
        ASSERT_EQ(run_->start_SR(tmpl.data(), run_), 0);
    }
    std::unique_ptr<ScriptedLink> link_;
    RunPtr run_;
};

// The run clock at the start, a second before the clock reads negative
// (2^31 ms, 24.8 days) and a second before it starts over (2^32 ms).
class BwRunAcrossTheWrap : public BwRunClockTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(BwRunAcrossTheWrap, SendsOnTimeAndFinishes) {
    const uint64_t at = GetParam();
    const BwLevel& lv = bw_level(0);  // one packet every 40 ms
    const uint32_t tick = lv.tick_ms();
    const uint32_t total = 3 * lv.pkts_per_second;
    ASSERT_NO_FATAL_FAILURE(Start(0, 3, true, at));
    for (uint32_t k = 1; k <= total; ++k) {
        ASSERT_TRUE(SenderWaitsAfter(*link_, k)) << "packet " << k << " of " << total << " sent " << link_->count();
        ASSERT_TRUE(AnswersRead(*link_)) << "packet " << k;
        drem_seam::AdvanceClock(tick - 1);
    }
    // The three end packets, then the one-second drain.
    ASSERT_TRUE(SenderWaitsAfter(*link_, total + 3));
    ASSERT_TRUE(AnswersRead(*link_));
    for (int i = 0; i < 100 && run_->get_state() != 5; ++i) {
        WaitUntil([&] { return run_->get_state() == 5 || drem_seam::ManualSleepers() == 2; });
        drem_seam::AdvanceClock(100);
    }
    ASSERT_TRUE(WaitUntil([&] { return run_->get_state() == 5; })) << "state " << run_->get_state();

    const std::vector<ScriptedLink::Sent> sent = link_->sent();
    ASSERT_EQ(sent.size(), total + 3);
    for (uint32_t i = 0; i < total; ++i) {
        EXPECT_EQ(sent[i].seq, i);
        EXPECT_EQ(sent[i].stamp, static_cast<uint32_t>(at + uint64_t{i} * tick)) << "packet " << i;
    }
    // Every packet came back within 1 ms, whichever side of the wrap.
    const PktStatData s = run_->get_stat();
    EXPECT_EQ(s.avg_s_loss_rate, 0);
    EXPECT_EQ(s.avg_r_loss_rate, 0);
    EXPECT_EQ(s.s_loss_seconds, 0);
    EXPECT_EQ(s.r_loss_seconds, 0);
    EXPECT_GE(s.avg_delay, 0);
    EXPECT_LE(s.max_delay, 1);
    EXPECT_LE(s.max_jitter, 2);
}

INSTANTIATE_TEST_SUITE_P(ClockReadings, BwRunAcrossTheWrap, ::testing::Values(kWrap31 - 1000, kWrap32 - 1000));

// Stamps of the packets from index from on.
std::vector<uint32_t> StampsFrom(const std::vector<ScriptedLink::Sent>& sent, size_t from) {
    std::vector<uint32_t> out;
    for (size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].stamp);
    return out;
}

// Each wake-up comes late by less than a tick: the ticks stay on their
// schedule, the lateness is not added up.
TEST_F(BwRunClockTest, SleepsThatOvershootKeepTheRate) {
    const BwLevel& lv = bw_level(0);
    const uint32_t tick = lv.tick_ms();
    for (const uint32_t overshoot : {1u, tick - 1}) {
        SCOPED_TRACE(overshoot);
        ASSERT_NO_FATAL_FAILURE(Start(0, 3, false, 0));
        const uint64_t m0 = drem_seam::ManualNow();
        ASSERT_TRUE(SenderWaitsAfter(*link_, 1));
        const uint32_t t0 = link_->sent()[0].stamp;
        for (uint32_t k = 1; k <= 30; ++k) {
            drem_seam::AdvanceClock(m0 + uint64_t{k} * tick + overshoot - drem_seam::ManualNow());
            ASSERT_TRUE(SenderWaitsAfter(*link_, k + 1)) << "tick " << k;
        }
        const std::vector<ScriptedLink::Sent> sent = link_->sent();
        ASSERT_EQ(sent.size(), 31u);
        for (uint32_t k = 1; k <= 30; ++k) EXPECT_EQ(sent[k].stamp, t0 + k * tick + overshoot) << "tick " << k;
        EndRun();
        drem_seam::UseManualClock(kClockBase);
    }
}

TEST_F(BwRunClockTest, AStallMovesTheScheduleInsteadOfSendingABurst) {
    const BwLevel& lv = bw_level(6);  // 4 packets every 5 ms
    const uint32_t tick = lv.tick_ms();
    const uint32_t p = lv.pkts_per_tick;
    ASSERT_NO_FATAL_FAILURE(Start(6, 3, false, 0));
    ASSERT_TRUE(SenderWaitsAfter(*link_, p));
    for (uint32_t k = 1; k <= 10; ++k) {
        drem_seam::AdvanceClock(tick);
        ASSERT_TRUE(SenderWaitsAfter(*link_, p * (k + 1)));
    }
    ASSERT_EQ(link_->count(), p * 11);
    const uint32_t t0 = link_->sent()[0].stamp;
    // The next tick was due at 55 ms; the sender wakes 300 ms late.
    drem_seam::AdvanceClock(305);
    ASSERT_TRUE(SenderWaitsAfter(*link_, p * 12));
    const uint32_t wake = t0 + 355;
    EXPECT_EQ(StampsFrom(link_->sent(), p * 11), std::vector<uint32_t>(p, wake))
        << "one tick's packets at the wake-up, not the 60 ticks missed";
    // The schedule goes on from the wake-up at the level's pace.
    drem_seam::AdvanceClock(tick);
    ASSERT_TRUE(SenderWaitsAfter(*link_, p * 13));
    EXPECT_EQ(StampsFrom(link_->sent(), p * 12), std::vector<uint32_t>(p, wake + tick));
    // A sender one tick late makes that tick up: two ticks' packets at once.
    drem_seam::AdvanceClock(2 * tick);
    ASSERT_TRUE(SenderWaitsAfter(*link_, p * 15));
    EXPECT_EQ(StampsFrom(link_->sent(), p * 13), std::vector<uint32_t>(2 * p, wake + 3 * tick));
    drem_seam::AdvanceClock(tick);
    ASSERT_TRUE(SenderWaitsAfter(*link_, p * 16));
    EXPECT_EQ(StampsFrom(link_->sent(), p * 15), std::vector<uint32_t>(p, wake + 4 * tick));
}

}  // namespace
