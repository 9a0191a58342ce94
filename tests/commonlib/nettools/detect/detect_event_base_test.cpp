// The event-detector base with a detector of the test's own, events
// delivered the way the runtime delivers them (real timers, several
// threads): one event at a time, expiries of re-armed timers dropped,
// reports in order and outside the lock, nothing after the end.
#include "commonlib/nettools/detect/detect_event_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commonlib/nettools/net_tools_jobs.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

class TestDetector : public DetectEventBase {
public:
    ~TestDetector() override { free_timer(m_timer); }

    // Takes the self reference and arms the timer.
    bool start(std::shared_ptr<TestDetector> self, uint32_t delay_ms) {
        return run_event([&] {
            begin_detect(std::move(self));
            m_timer = create_timer("TestDetector::start");
            arm_timer(m_timer, delay_ms);
        });
    }

    std::function<void(const char*)> on_dns_hook;
    std::function<void()> on_timeout_hook;
    std::atomic<int> timeouts{0};
    std::atomic<int> events{0};
    std::atomic<int> cancels{0};
    int inside = 0;  // plain: the base must keep handlers apart
    bool overlapped = false;
    Clock::time_point last_timeout;

    // For hooks, which run with the lock held.
    void rearm(uint32_t delay_ms) { arm_timer(m_timer, delay_ms); }
    void report(std::function<void()> fn) { queue_report(std::move(fn)); }
    void end() {
        disarm_timer(m_timer);
        end_detect();
    }

private:
    void on_dns(const char* host, uint32_t) override {
        enter();
        if (on_dns_hook) on_dns_hook(host);
        leave();
    }
    void on_pkt(uint8_t*, int, const std::shared_ptr<DetectSocket>&) override {
        enter();
        leave();
    }
    void on_timeout(uint32_t) override {
        enter();
        ++timeouts;
        last_timeout = Clock::now();
        if (on_timeout_hook) on_timeout_hook();
        leave();
    }
    void on_cancel() override {
        ++cancels;
        disarm_timer(m_timer);
    }
    void enter() {
        if (inside != 0) overlapped = true;
        ++inside;
        ++events;
    }
    void leave() { --inside; }

    uint32_t m_timer = 0;
};

TEST(DetectEventBaseTest, ExpiryOfARearmedTimerIsDropped) {
    auto d = std::make_shared<TestDetector>();
    // The handler arms a 30 ms timer, holds the lock past its expiry and
    // re-arms: the expiry waiting for the lock belongs to the old deadline.
    // Arming inside the handler keeps the first expiry from getting in
    // before it however late this thread is scheduled.
    Clock::time_point at;
    d->on_dns_hook = [&](const char*) {
        at = Clock::now();
        d->rearm(30);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        d->rearm(150);
    };
    ASSERT_TRUE(d->start(d, 60000));
    d->recv_dns("x", 1);
    ASSERT_TRUE(wait_until([&] { return d->timeouts > 0; }, 10000));
    // Time for a wrongly delivered second expiry to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d->cancel();
    EXPECT_EQ(1, d->timeouts.load());
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(d->last_timeout - at).count(), 260);
}

TEST(DetectEventBaseTest, EventsFromSeveralThreadsRunOneAtATime) {
    auto d = std::make_shared<TestDetector>();
    d->on_timeout_hook = [&] { d->rearm(1); };
    ASSERT_TRUE(d->start(d, 1));
    // The senders go on until the timer thread has got in among them at
    // least once: 8,000 events can take less than the timer's 1 ms, and a
    // busy machine may hold the timer thread back far longer.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000 || (d->timeouts == 0 && Clock::now() < give_up); ++i) {
                if (t % 2 == 0) {
                    d->recv_dns("x", 1);
                } else {
                    d->recv_pkt(nullptr, 0, nullptr, d);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    d->cancel();
    EXPECT_FALSE(d->overlapped);
    EXPECT_GE(d->events.load(), 8000);
    EXPECT_GT(d->timeouts.load(), 0);
}

TEST(DetectEventBaseTest, ReportsRunOutsideTheLockInOrderAndNothingFollowsTheEnd) {
    auto d = std::make_shared<TestDetector>();
    ASSERT_TRUE(d->start(d, 60000));
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> first_running{false};
    d->on_dns_hook = [&](const char* host) {
        if (host[0] == '1') {
            d->report([&] {
                first_running = true;
                // The lock is free: an event of the same detector gets in.
                d->recv_dns("2", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::lock_guard<std::mutex> lock(m);
                order.push_back(1);
            });
        } else if (host[0] == '2') {
            d->report([&] {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(2);
            });
            d->end();
        }
    };
    std::thread first([&] { d->recv_dns("1", 1); });
    first.join();
    // Ended: these events do not reach the handler.
    const int before = d->events.load();
    d->recv_dns("1", 1);
    d->recv_timeout(1);
    d->cancel();
    EXPECT_EQ(before, d->events.load());
    EXPECT_EQ(0, d->cancels.load());
    EXPECT_TRUE(d->has_ended());
    EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(DetectEventBaseTest, UninitCancelsWithoutAReport) {
    std::weak_ptr<TestDetector> weak;
    {
        auto d = std::make_shared<TestDetector>();
        weak = d;
        ASSERT_TRUE(d->start(d, 60000));
    }
    ASSERT_FALSE(weak.expired()) << "the self reference keeps it";
    EXPECT_EQ(1u, net_tools_job_count());
    net_tools_stop_all_jobs();
    EXPECT_EQ(0u, net_tools_job_count());
    EXPECT_TRUE(weak.expired()) << "cancelled and released";
}

TEST(DetectEventBaseTest, EndedDetectorLeavesTheJobRegistry) {
    auto d = std::make_shared<TestDetector>();
    d->on_timeout_hook = [&] { d->end(); };
    ASSERT_TRUE(d->start(d, 5));
    EXPECT_EQ(1u, net_tools_job_count());
    EXPECT_TRUE(wait_until([&] { return d->has_ended(); }, 10000));
    EXPECT_EQ(0u, net_tools_job_count());
    EXPECT_EQ(1, d->timeouts.load());
    EXPECT_EQ(0, d->cancels.load());
}

}  // namespace
