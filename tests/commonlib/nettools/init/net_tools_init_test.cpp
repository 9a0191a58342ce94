// zel_net_tools_init and zel_net_tools_uninit: the runtime comes up once,
// and going down stops and joins every thread it started, the jobs
// registered with it and the tunnels under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "commonlib/nettools/msg/test_detector.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "support/proxy_fixtures.h"
#include "support/thread_count.h"
#include "zel/http_proxy_data.h"
#include "zel/nettools.h"

namespace {

using namespace std::chrono_literals;

// Brings the runtime up and down around real threads and checks what is left of them. The count
// below polls for up to a second, 200 tries of 5 ms, so that a receive thread that is slow to
// appear is still seen. LoopJob pairs a thread with the callback registered for it, which lets the
// tests see how often the runtime called it and whether the thread had ended by then. The last
// test puts a tunnel, held open by a silent proxy, in the place of such a job.
int RecvThreads() {
    for (int i = 0; i < 200 && count_threads_named("nettools_recv") == 0; ++i) std::this_thread::sleep_for(5ms);
    return count_threads_named("nettools_recv");
}

// A job that runs until told to stop.
struct LoopJob {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    // Counts runs of the registered callback, which tells a job stopped by the runtime from one
    // that ended by itself.
    std::atomic<int> stop_calls{0};
    std::thread thread;
    NetToolsJobId id = 0;

    void start() {
        thread = std::thread([this] {
            while (!stop.load()) std::this_thread::sleep_for(1ms);
            ended = true;
        });
        // Registered only once the thread exists, because the callback joins it and may run as
        // soon as it is known.
        id = net_tools_register_job([this] {
            ++stop_calls;
            stop = true;
            // A thread that joins itself gets an exception from std::thread, hence the comparison
            // of ids.
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        });
    }
    // Destroying a joinable std::thread terminates the process, so the thread is ended here even
    // when a test returns early.
    ~LoopJob() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

TEST(NetToolsInitTest, UpOnceAndDownWithItsThreads) {
    ASSERT_EQ(0, zel_net_tools_init());
    // A second init also reports success, but the count that follows must still be 1.
    ASSERT_EQ(0, zel_net_tools_init());
    EXPECT_EQ(1, RecvThreads());
    EXPECT_GE(get_runtime_current(), 0);  // the clock base is set
    EXPECT_EQ(DREM_MSG_STATUS_READY, DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE));
    EXPECT_EQ(0, zel_net_tools_uninit());
    EXPECT_EQ(0, settle_threads_named("nettools_recv", 0));
    EXPECT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE));
    EXPECT_EQ(0, zel_net_tools_uninit());  // twice is harmless
    ASSERT_EQ(0, zel_net_tools_init());    // and it comes up again
    EXPECT_EQ(1, RecvThreads());
    EXPECT_EQ(0, zel_net_tools_uninit());
}

TEST(NetToolsInitTest, UninitStopsAndJoinsTheRegisteredJobs) {
    ASSERT_EQ(0, zel_net_tools_init());
    LoopJob a, b, finished;
    a.start();
    b.start();
    finished.start();
    // This one ended by itself and said so.
    finished.stop = true;
    finished.thread.join();
    net_tools_unregister_job(finished.id);
    EXPECT_EQ(2u, net_tools_job_count());
    EXPECT_EQ(0, zel_net_tools_uninit());
    EXPECT_TRUE(a.ended.load());
    EXPECT_TRUE(b.ended.load());
    EXPECT_FALSE(a.thread.joinable());
    EXPECT_EQ(1, a.stop_calls.load());
    EXPECT_EQ(0, finished.stop_calls.load());
    EXPECT_EQ(0u, net_tools_job_count());
}

TEST(NetToolsInitTest, JobsStartedWhileStoppingAreStoppedToo) {
    LoopJob late;
    std::atomic<bool> started_late{false};
    // This callback starts another job in the middle of the stopping. The exchange lets that
    // happen only once, however often the callback is called.
    const NetToolsJobId first = net_tools_register_job([&] {
        if (!started_late.exchange(true)) late.start();
    });
    EXPECT_NE(0u, first);
    net_tools_stop_all_jobs();
    EXPECT_TRUE(late.ended.load());
    EXPECT_EQ(0u, net_tools_job_count());
    // A null callback is refused with id 0, the value that the first job's id must differ from.
    EXPECT_EQ(0u, net_tools_register_job(nullptr));
}

TEST(NetToolsInitTest, UninitFromAJobsOwnThread) {
    ASSERT_EQ(0, zel_net_tools_init());
    LoopJob job;
    std::atomic<int> result{-1};
    // Holds the thread back until job.thread has been assigned, since the callback reads that
    // member to compare ids.
    std::atomic<bool> go{false};
    job.id = net_tools_register_job([&] {
        ++job.stop_calls;
        if (job.thread.get_id() != std::this_thread::get_id()) job.thread.join();
    });
    job.thread = std::thread([&] {
        while (!go.load()) std::this_thread::yield();
        result = zel_net_tools_uninit();  // stops this very job, without joining itself
        job.ended = true;
    });
    go = true;
    for (int i = 0; i < 500 && !job.ended.load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(job.ended.load());
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(1, job.stop_calls.load());
    EXPECT_EQ(0, settle_threads_named("nettools_recv", 0));
}

TEST(NetToolsInitTest, UninitEndsATunnelUnderWayAndItsDetectorHearsOfIt) {
    // The script answers each request with no replies at all, so the tunnel stays waiting after
    // its CONNECT.
    ScriptedProxy silent([](const std::string&, size_t) { return std::vector<std::string>{}; });
    ASSERT_TRUE(silent.ok());
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(silent.port());
    settings->set_proxy_name("user");
    settings->set_proxy_pwd("pass");
    ASSERT_EQ(0, zel_net_tools_init());
    auto det = std::make_shared<RecordingDetector>();
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("tcp");
    sock->set_peer_addr(0x7F000002, 443);
    ASSERT_TRUE(sock->create());
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE_PROXY, sock, 0x7F000002, 443, 0x7F000001,
                                            silent.port()));
    for (int i = 0; i < 500 && silent.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(1u, silent.requests().size());  // the CONNECT is out; the proxy says nothing
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, zel_net_tools_uninit());
    // The bound shows that uninit cuts the waiting tunnel short; the detector then finds it
    // reported as a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(1u, det->tunnels().size());
    EXPECT_EQ(NET_TOOLS_E_TIMEOUT, det->tunnels()[0].result);
    settings->clear_proxy_config();
}

}  // namespace
