// The DNS layer against a real dnsmasq on loopback, and against a server
// that never answers: one callback per accepted query, on the worker.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"

namespace {

// Drives the resolver through its public calls against local UDP servers and checks return codes,
// answers and callbacks. OnAnswer copies each callback into g_answers under g_mutex and signals
// g_cv; a test starts queries with Start, blocks in WaitAnswers and then reads a snapshot from
// Answers. The fixture points the resolver at dnsmasq before each test and stops it afterwards, so
// a test that needs silence must swap the server before it starts a query. The last two tests
// fork, because what they observe is a process exiting.
uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

struct Answer {
    int result;
    std::string host;
    std::vector<uint32_t> addrs;
    uint32_t reqId;
    std::thread::id thread;
    // Copy of t_inStart as seen on the callback's thread; true would mean the callback ran inside
    // the call that started the query.
    bool insideStart;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Answer> g_answers;
// Per thread on purpose: the worker reads its own copy, which stays false even if it answers while
// the starting thread is still inside Start.
thread_local bool t_inStart = false;

void OnAnswer(int result, const char* host, const uint32_t* answer, int count, int /*ttl*/, uint32_t reqId) {
    Answer a{result, host, {}, reqId, std::this_thread::get_id(), t_inStart};
    // Slot 0 holds the address type and the addresses follow from slot 1. This runs for failed
    // queries too, so the array must be readable even when count is 0.
    EXPECT_EQ(answer[0], QEB_NETB_DNS_IPV4);
    for (int i = 0; i < count; ++i) {
        a.addrs.push_back(answer[1 + i]);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answers.push_back(a);
    g_cv.notify_all();
}

// The return value tells whether the query was accepted; its outcome arrives later through
// OnAnswer.
int Start(const char* name, uint32_t reqId, uint32_t timeoutSec = 3) {
    t_inStart = true;
    int rc = QEB_NETB_DnsGetIpByAsynResolve(name, 0, timeoutSec, &OnAnswer, reqId, nullptr);
    t_inStart = false;
    return rc;
}

bool WaitAnswers(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is tested before sleeping, so answers that came in earlier count. Since more
    // than n also passes, tests check the exact size afterwards.
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return g_answers.size() >= n; });
}

std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answers;
}

class Dns : public ::testing::Test {
protected:
    Dns() : dnsmasq_(DnsmasqOptions{{{"host1.zeltest", "10.1.2.3"}, {"other.zeltest", "192.0.2.77"}}, {"zeltest"}}) {}
    void SetUp() override {
        ASSERT_TRUE(dnsmasq_.ok()) << dnsmasq_.error();
        ASSERT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), QEB_NETB_DNS_OK);
        // g_answers outlives a test; a leftover entry would let the next WaitAnswers(1) return at
        // once.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_answers.clear();
    }
    // Runs before the fixture's members are destroyed, so the resolver is stopped while dnsmasq_
    // still exists.
    void TearDown() override { QEB_NETB_DnsStop(); }

    DnsmasqFixture dnsmasq_;
};

TEST_F(Dns, SynchronousAnswersAndFailures) {
    struct Case {
        const char* name;
        int result;
        uint32_t ip;
    } cases[] = {
        {"host1.zeltest", QEB_NETB_DNS_OK, Ip("10.1.2.3")},     {"other.zeltest", QEB_NETB_DNS_OK, Ip("192.0.2.77")},
        {"sub.host1.zeltest", QEB_NETB_DNS_OK, Ip("10.1.2.3")}, {"absent.zeltest", QEB_NETB_DNS_ERR_NOTFOUND, 0},
        {"10.9.8.7", QEB_NETB_DNS_OK, Ip("10.9.8.7")},
    };
    for (const auto& c : cases) {
        QEB_NETB_DnsAnswer answer{};
        uint32_t count = 1;
        uint32_t ttl = 99;
        EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve(c.name, 0, &answer, &count, &ttl, 3000), c.result) << c.name;
        if (c.result == QEB_NETB_DNS_OK) {
            EXPECT_EQ(answer.ipType, QEB_NETB_DNS_IPV4);
            EXPECT_EQ(count, 1u);
            // Both sides are in network byte order, as inet_pton stored the expected value.
            EXPECT_EQ(answer.addrs[0], c.ip) << c.name;
        }
    }
}

TEST_F(Dns, RefusedArguments) {
    QEB_NETB_DnsAnswer answer{};
    uint32_t count = 1;
    // The calls spoil one argument after another: null name, empty name, null answer, count 0,
    // count 4. The null ttl is not the reason for refusal, since later tests pass null and
    // succeed.
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve(nullptr, 0, &answer, &count, nullptr, 0), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("", 0, &answer, &count, nullptr, 0), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, nullptr, &count, nullptr, 0), QEB_NETB_DNS_ERR_BADARG);
    count = 0;
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 0), QEB_NETB_DNS_ERR_BADARG);
    count = 4;
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 0), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(Start(nullptr, 16), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(QEB_NETB_DnsGetIpByAsynResolve("host1.zeltest", 0, 3, nullptr, 16, nullptr), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(QEB_NETB_DnsSetServers("not a server list"), QEB_NETB_DNS_ERR_BADARG);
    EXPECT_EQ(QEB_NETB_DnsSetServers(nullptr), QEB_NETB_DNS_ERR_BADARG);
    // Leaves a wrongly queued callback time to show up; checking at once could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Answers().empty()) << "refused queries get no callback";
}

TEST_F(Dns, AsynchronousAnswerAndNxdomainOneCallbackEachOnTheWorker) {
    ASSERT_EQ(Start("host1.zeltest", 16), 0);
    ASSERT_EQ(Start("absent.zeltest", 17), 0);
    ASSERT_TRUE(WaitAnswers(2, 5000));
    // WaitAnswers returns at the second answer, so this pause gives a duplicate the chance to
    // arrive before the size check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
        EXPECT_NE(a.thread, std::this_thread::get_id());
        EXPECT_FALSE(a.insideStart);
        // The two answers may come in either order, so they are told apart by request id.
        if (a.reqId == 16) {
            EXPECT_EQ(a.result, QEB_NETB_DNS_OK);
            EXPECT_EQ(a.host, "host1.zeltest");
            ASSERT_EQ(a.addrs.size(), 1u);
            EXPECT_EQ(a.addrs[0], Ip("10.1.2.3"));
        } else {
            EXPECT_EQ(a.reqId, 17u);
            EXPECT_EQ(a.result, QEB_NETB_DNS_ERR_NOTFOUND);
            EXPECT_EQ(a.host, "absent.zeltest");
            EXPECT_TRUE(a.addrs.empty());
        }
    }
}

TEST_F(Dns, SilentServerGivesOneTimeOutCallback) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    // Accepted because no query is pending yet; with pending ones the call reports busy, as the
    // next test shows.
    ASSERT_EQ(QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Start("host1.zeltest", 48, 1), 0);
    ASSERT_TRUE(WaitAnswers(1, 4000));
    const auto took = std::chrono::steady_clock::now() - start;
    // The timeout is 1 s; the floor of 900 ms leaves some slack yet still catches a query that
    // failed at once.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_GT(silent.drain(), 0) << "the query did reach the server";
    // The resolver's own attempt is still running; stopping ends it, and it
    // must not produce a second callback.
    QEB_NETB_DnsStop();
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, QEB_NETB_DNS_ERR_TIMEOUT);
    EXPECT_EQ(answers[0].reqId, 48u);

    QEB_NETB_DnsAnswer answer{};
    uint32_t count = 1;
    const auto syncStart = std::chrono::steady_clock::now();
    // This timeout is in milliseconds, while the asynchronous one is in seconds. The call also
    // follows a stop, so it has to bring the layer up again, still with the silent server.
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 300),
              QEB_NETB_DNS_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - syncStart, std::chrono::milliseconds(1500));
}

TEST_F(Dns, StopAnswersEveryPendingQueryOnceAndRestarts) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    ASSERT_EQ(QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
    for (uint32_t id = 0; id < 5; ++id) {
        // With 30 s to go none of the five can time out first, so the stop is what ends them.
        ASSERT_EQ(Start("host1.zeltest", 64 + id, 30), 0);
    }
    EXPECT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), QEB_NETB_DNS_ERR_BUSY);
    QEB_NETB_DnsStop();
    // Read without waiting: the stop must have delivered all five callbacks by the time it
    // returns.
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 5u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.result, QEB_NETB_DNS_ERR_STOPPED);
    }
    // A new worker keeps the servers last set.
    QEB_NETB_DnsAnswer answer{};
    uint32_t count = 1;
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 500),
              QEB_NETB_DNS_ERR_TIMEOUT);
    ASSERT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), 0);
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 3000), 0);
}

// Set on the worker and polled by the test thread, hence atomic. They are globals because a lambda
// passed as a plain function pointer cannot capture.
std::atomic<bool> g_slowStarted{false};
std::atomic<bool> g_slowFinished{false};

// Two threads stop the layer at once while a callback of the first stop is
// still running: the second stop waits for that one's join, and both return
// only after the callback has ended.
TEST_F(Dns, ConcurrentStopsBothReturnAfterTheCallbacks) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    ASSERT_EQ(QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
    g_slowStarted = false;
    g_slowFinished = false;
    auto slow = [](int result, const char*, const uint32_t*, int, int, uint32_t) {
        EXPECT_EQ(result, QEB_NETB_DNS_ERR_STOPPED);
        g_slowStarted = true;
        // Holds the callback open long enough for the second stop to arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_slowFinished = true;
    };
    ASSERT_EQ(QEB_NETB_DnsGetIpByAsynResolve("host1.zeltest", 0, 30, slow, 88, nullptr), 0);
    std::thread first([] { QEB_NETB_DnsStop(); });
    // Waits up to 500 * 10 ms = 5 s. A second stop issued before the callback began would not test
    // the overlap.
    for (int i = 0; i < 500 && !g_slowStarted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(g_slowStarted.load()) << "the first stop did not reach the pending query";
    QEB_NETB_DnsStop();
    // Checked before first.join(), so the result rests on the second stop alone.
    EXPECT_TRUE(g_slowFinished.load()) << "the second stop returned before the worker was joined";
    first.join();
    EXPECT_TRUE(g_slowFinished.load());
    // The layer starts again after both stops.
    ASSERT_EQ(QEB_NETB_DnsSetServers(dnsmasq_.server().c_str()), 0);
    QEB_NETB_DnsAnswer answer{};
    uint32_t count = 1;
    EXPECT_EQ(QEB_NETB_DnsGetIpBySynResolve("host1.zeltest", 0, &answer, &count, nullptr, 3000), 0);
}

TEST_F(Dns, SynchronousCallFromInsideACallbackIsRefused) {
    static std::atomic<int> nested{-1};
    // The static keeps its value when the test is repeated in one process; -1 means the callback
    // has not run.
    nested = -1;
    auto cb = [](int, const char*, const uint32_t*, int, int, uint32_t) {
        QEB_NETB_DnsAnswer answer{};
        uint32_t count = 1;
        nested = QEB_NETB_DnsGetIpBySynResolve("other.zeltest", 0, &answer, &count, nullptr, 1000);
        std::lock_guard<std::mutex> lock(g_mutex);
        // An empty entry is enough to wake WaitAnswers. It is pushed after nested is stored, so
        // the test reads the final value.
        g_answers.push_back({});
        g_cv.notify_all();
    };
    ASSERT_EQ(QEB_NETB_DnsGetIpByAsynResolve("host1.zeltest", 0, 3, cb, 80, nullptr), 0);
    ASSERT_TRUE(WaitAnswers(1, 5000));
    EXPECT_EQ(nested.load(), QEB_NETB_DNS_ERR_CALLBACK);
}

TEST_F(Dns, ManyThreadsResolveAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // Capturing good by reference holds because the threads are joined before it goes out of
        // scope; 8 threads * 10 rounds give the 80 expected below.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                QEB_NETB_DnsAnswer answer{};
                uint32_t count = 1;
                if (QEB_NETB_DnsGetIpBySynResolve("other.zeltest", 0, &answer, &count, nullptr, 3000) == 0 &&
                    answer.addrs[0] == Ip("192.0.2.77")) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), 80);
}

// Waits up to tries * 10 ms for the child to end; a child still running
// then is killed. True when it ended by itself.
bool ReapChild(pid_t pid, int tries, int* status) {
    for (int i = 0; i < tries; ++i) {
        // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended.
        if (waitpid(pid, status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Collects the killed child, so no zombie stays behind on this path either.
    waitpid(pid, status, 0);
    return false;
}

int g_exitPipe = -1;
bool g_forkedChild = false;

// The parent's worker is running (the fixture set the servers): the child
// starts one of its own, and its exit stops and joins it.
TEST_F(Dns, ProcessExitAnswersPendingQueriesAndJoinsTheWorker) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_exitPipe = fds[1];
        g_forkedChild = true;
        QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(silent.port())).c_str());
        auto cb = [](int result, const char*, const uint32_t*, int, int, uint32_t) {
            const char c = result == QEB_NETB_DNS_ERR_STOPPED ? 'S' : 'X';
            ssize_t n = write(g_exitPipe, &c, 1);
            (void)n;
        };
        int rc = QEB_NETB_DnsGetIpByAsynResolve("host1.zeltest", 0, 30, cb, 96, nullptr);
        std::exit(rc == 0 ? 0 : 1);  // static destruction stops the resolver
    }
    // The parent must drop its own write end, or read would not report end of file after the child
    // exits.
    close(fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (char c = 0; std::chrono::steady_clock::now() < deadline;) {
        pollfd p{fds[0], POLLIN, 0};
        // Slices of 100 ms let the loop recheck its deadline when nothing arrives. A closed writer
        // also wakes poll, and read then returns 0.
        if (poll(&p, 1, 100) == 1) {
            if (read(fds[0], &c, 1) != 1) {
                break;  // writer closed: the child has exited
            }
            got += c;
        }
    }
    close(fds[0]);
    int status = 0;
    const bool exited = ReapChild(pid, 200, &status);
    ASSERT_TRUE(exited) << "the child hung at exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Exactly one callback with the stopped result: "SS" would be a duplicate, "X" another result,
    // and an empty string no callback.
    EXPECT_EQ(got, "S");
}

// A host that ends the process from inside a callback: the worker is the
// thread running the exit, so unloading cannot join it and must not abort.
TEST_F(Dns, ExitFromInsideACallbackEndsTheProcessCleanly) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_forkedChild = true;
        QEB_NETB_DnsSetServers(dnsmasq_.server().c_str());
        // 7 differs from the 1 and 2 used below, so the status tells which path ended the child.
        auto cb = [](int, const char*, const uint32_t*, int, int, uint32_t) { std::exit(7); };
        if (QEB_NETB_DnsGetIpByAsynResolve("host1.zeltest", 0, 3, cb, 97, nullptr) != 0) {
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(2);  // no callback came
    }
    int status = 0;
    // 1000 * 10 ms = 10 s outlasts the child's own 5 s sleep, so a missing callback shows as
    // status 2 rather than as a kill.
    const bool exited = ReapChild(pid, 1000, &status);
    ASSERT_TRUE(exited) << "the child hung at exit";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace

// The parent's threads do not exist in a forked child, so LeakSanitizer
// would count what their stacks hold as leaked.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    // LeakSanitizer skips its check on a nonzero return, so the parent process is still checked.
    return g_forkedChild ? 1 : 0;
}
