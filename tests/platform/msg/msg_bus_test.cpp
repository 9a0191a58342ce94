// The message bus: order, synchronous sends, inline sends, unregistering,
// destroying and queue bounds, with real module threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/zel_msg.h"

namespace {

using namespace std::chrono_literals;

// Handlers are plain functions: they reach the test through this state.
struct Seen {
    uint32_t seqId;
    uint32_t toMid;
    uint32_t flags;
    std::string body;
    std::thread::id thread;
};

// Guards g_seen and g_release. g_cv serves three kinds of waiter (records, handler entries,
// release), so each wait rechecks its own predicate and changes are announced with notify_all.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Seen> g_seen;
bool g_release = true;          // a blocking handler waits until this is true
std::atomic<int> g_entered{0};  // handler calls begun
// Owns the characters that the fixture's name points to, and gives handlers the module name.
std::string g_module;

void Record(DREM_MSG_Record* r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copies the body by length into a string of its own, so tests can look at it after the record
    // is gone.
    g_seen.push_back(Seen{r->seqId, r->toMid, r->flags,
                          std::string(reinterpret_cast<const char*>(DREM_MSG_RecordMsg(r)), r->msgLen),
                          std::this_thread::get_id()});
    g_cv.notify_all();
}

void RecordingProc(DREM_MSG_Record* r) {
    Record(r);
}

void BlockingProc(DREM_MSG_Record* r) {
    // The count rises before the lock is taken and the notify comes under it, so a thread in
    // WaitEntered either sees the new count or is already asleep and gets woken.
    g_entered.fetch_add(1);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.notify_all();
    g_cv.wait(lock, [] { return g_release; });
    // Record locks the same non-recursive mutex, so keeping it here would deadlock.
    lock.unlock();
    Record(r);
}

class MsgBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_module = std::string("bus_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Init refuses names above this length, and a long test name could exceed it. The cut must
        // come before name takes the c_str pointer.
        g_module.resize(std::min<size_t>(g_module.size(), DREM_MSG_NAME_MAX));
        name = g_module.c_str();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
        g_release = true;
        g_entered = 0;
    }
    void TearDown() override {
        // Must precede the destroy, which waits for a running handler: after a test that failed
        // while holding, BlockingProc would otherwise wait forever.
        Release();
        DREM_MSG_DestroyByName(name);
    }
    void InitReady(uint32_t maxBytes = 0, uint32_t maxMsgs = 0) {
        ASSERT_EQ(DREM_MSG_OK, DREM_MSG_Init(name, maxBytes, maxMsgs));
        // Init may return while the module is still starting, so this polls for up to 500 rounds
        // of 1 ms.
        for (int i = 0; i < 500 && DREM_MSG_GetStatus(name) != DREM_MSG_STATUS_READY; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(DREM_MSG_STATUS_READY, DREM_MSG_GetStatus(name));
    }
    uint32_t Post(uint32_t mid, const std::string& body, uint32_t seq = 0) {
        return DREM_MSG_AsynSend(body.data(), static_cast<uint32_t>(body.size()), "test", 9, name, mid, 3, seq);
    }
    uint32_t Call(uint32_t mid, const std::string& body, uint32_t seq = 0) {
        // A non-null dummy, so the check below proves that the call itself cleared the pointer.
        // Tests expecting errors also come through here, which makes this hold for failed sends
        // too.
        void* resp = reinterpret_cast<void*>(1);
        const uint32_t r =
            DREM_MSG_SynSend(body.data(), static_cast<uint32_t>(body.size()), "test", 9, name, mid, 10, &resp, seq);
        EXPECT_EQ(nullptr, resp);
        return r;
    }
    static bool WaitSeen(size_t n) {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_cv.wait_for(lock, 5s, [&] { return g_seen.size() >= n; });
    }
    static bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_cv.wait_for(lock, 5s, [&] { return g_entered.load() >= n; });
    }
    static void Hold() {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Affects BlockingProc alone; RecordingProc does not look at the flag. No notify is
        // needed, as nobody waits for it to become false.
        g_release = false;
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_release = true;
        g_cv.notify_all();
    }
    static size_t SeenCount() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_seen.size();
    }

    const char* name = nullptr;
};

TEST_F(MsgBusTest, RecordCarriesSequenceIdAtFourAndMessageAtEightyEight) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    ASSERT_EQ(DREM_MSG_OK, Post(1, "hello", 0xA1B2C3D4));
    ASSERT_TRUE(WaitSeen(1));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(0xA1B2C3D4u, g_seen[0].seqId);
    EXPECT_EQ("hello", g_seen[0].body);
    EXPECT_EQ(0u, g_seen[0].flags & DREM_MSG_FLAG_SYN);
    EXPECT_EQ(88u, DREM_MSG_RECORD_SIZE);
}

TEST_F(MsgBusTest, AsynchronousMessagesArriveInOrderAndAreCopies) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 2, RecordingProc));
    Hold();  // nothing is handled until every send returned
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 3, BlockingProc));
    // Keeps the module thread busy, so the 200 sends pile up behind it; the default bounds must
    // have room for them.
    ASSERT_EQ(DREM_MSG_OK, Post(3, "gate"));
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        std::string body = "m" + std::to_string(i);
        // Alternating between ids 1 and 2 checks the order across handlers, not just within one.
        ASSERT_EQ(DREM_MSG_OK, Post(1 + (i % 2), body, static_cast<uint32_t>(i)));
        body.assign(body.size(), 'X');  // the bus holds its own copy
    }
    Release();
    ASSERT_TRUE(WaitSeen(kCount + 1));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ("gate", g_seen[0].body);
    for (int i = 0; i < kCount; ++i) {
        // "gate" takes index 0, so "m0" is at 1 and "m199" at 200.
        EXPECT_EQ("m" + std::to_string(i), g_seen[i + 1].body);
        EXPECT_EQ(static_cast<uint32_t>(i), g_seen[i + 1].seqId);
        EXPECT_EQ(static_cast<uint32_t>(1 + (i % 2)), g_seen[i + 1].toMid);
    }
}

// The handler reads through a pointer into the caller's stack: the send
// must not return before it is done.
std::atomic<bool> g_slowDone{false};
void SlowReaderProc(DREM_MSG_Record* r) {
    int* callerValue = nullptr;
    // The message is the pointer's own bytes, not the integer; memcpy avoids relying on the
    // alignment of the payload.
    std::memcpy(&callerValue, DREM_MSG_RecordMsg(r), sizeof callerValue);
    // Makes an early return visible: the caller would still find 41 and g_slowDone false.
    std::this_thread::sleep_for(50ms);
    *callerValue += 1;
    g_slowDone = true;
}

TEST_F(MsgBusTest, SynchronousSendReturnsAfterItsHandler) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, SlowReaderProc));
    for (int round = 0; round < 3; ++round) {
        g_slowDone = false;
        int value = 41;
        int* p = &value;
        ASSERT_EQ(DREM_MSG_OK, DREM_MSG_SynSend(&p, sizeof p, "test", 9, name, 1, 10, nullptr, 7));
        EXPECT_TRUE(g_slowDone.load());
        EXPECT_EQ(42, value);
    }
}

TEST_F(MsgBusTest, SynchronousSendWaitsBehindQueuedMessages) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(DREM_MSG_OK, Post(1, "a" + std::to_string(i)));
    ASSERT_EQ(DREM_MSG_OK, Call(1, "sync"));
    std::lock_guard<std::mutex> lock(g_mutex);
    // Checked without waiting: the synchronous message was queued last, so the 20 posts are done
    // when it returns, giving 20 + 1.
    ASSERT_EQ(21u, g_seen.size());
    EXPECT_EQ("sync", g_seen.back().body);
    EXPECT_NE(0u, g_seen.back().flags & DREM_MSG_FLAG_SYN);
}

std::atomic<int> g_nestedDepth{0};
std::thread::id g_outerThread;
void InnerProc(DREM_MSG_Record* r) {
    Record(r);
    g_nestedDepth = 2;
}
void OuterProc(DREM_MSG_Record* r) {
    g_outerThread = std::this_thread::get_id();
    g_nestedDepth = 1;
    const std::string body = "inner";
    // The module thread cannot wait for itself: the handler runs inline.
    const uint32_t res = DREM_MSG_SynSend(body.data(), static_cast<uint32_t>(body.size()), g_module.c_str(), 1,
                                          g_module.c_str(), 2, 10, nullptr, 5);
    EXPECT_EQ(DREM_MSG_OK, res);
    // Outer set 1 and Inner sets 2, so reading 2 here shows that the nested handler finished
    // before the send returned.
    EXPECT_EQ(2, g_nestedDepth.load());
    EXPECT_TRUE(DREM_MSG_IsSelfThread(g_module.c_str()));
    // Recorded after the nested send, which is why the test expects "inner" before "outer".
    Record(r);
}

TEST_F(MsgBusTest, SynchronousSendOnTheModuleThreadRunsInline) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, OuterProc));
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 2, InnerProc));
    ASSERT_EQ(DREM_MSG_OK, Call(1, "outer"));
    EXPECT_FALSE(DREM_MSG_IsSelfThread(name));
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ("inner", g_seen[0].body);
    EXPECT_EQ("outer", g_seen[1].body);
    EXPECT_EQ(g_outerThread, g_seen[0].thread);
    EXPECT_NE(std::this_thread::get_id(), g_seen[0].thread);
}

TEST_F(MsgBusTest, UnregisterWaitsForTheRunningHandlerAndStopsFurtherCalls) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, BlockingProc));
    Hold();
    ASSERT_EQ(DREM_MSG_OK, Post(1, "first"));
    ASSERT_EQ(DREM_MSG_OK, Post(1, "second"));
    ASSERT_TRUE(WaitEntered(1));
    // Needs a thread of its own, since the call blocks until the handler ends and this thread has
    // to release it.
    auto unreg = std::async(std::launch::async, [&] { return DREM_MSG_UnRegMIDByName(name, 1); });
    // A timeout is the passing outcome here.
    EXPECT_EQ(std::future_status::timeout, unreg.wait_for(100ms));  // the handler still runs
    Release();
    ASSERT_EQ(std::future_status::ready, unreg.wait_for(5s));
    EXPECT_EQ(DREM_MSG_OK, unreg.get());
    EXPECT_EQ(1u, SeenCount());  // the handler finished when unregister returned
    // The queued "second" and every later message find no handler.
    EXPECT_EQ(DREM_MSG_ERR_NO_HANDLER, Call(1, "third"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(DREM_MSG_ERR_NO_HANDLER, Post(1, "fourth"));
    // Just "first" entered the handler; "second" was still queued when the id was unregistered.
    EXPECT_EQ(1, g_entered.load());
    EXPECT_EQ(DREM_MSG_ERR_NO_HANDLER, DREM_MSG_UnRegMIDByName(name, 1));
}

TEST_F(MsgBusTest, DestroyFailsWaitingSendsAndJoinsAfterTheRunningHandler) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, BlockingProc));
    Hold();
    auto running = std::async(std::launch::async, [&] { return Call(1, "running"); });
    ASSERT_TRUE(WaitEntered(1));
    std::vector<std::future<uint32_t>> waiting;
    std::atomic<int> calling{0};
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            ++calling;
            return Call(1, "w" + std::to_string(i));
        }));
    }
    ASSERT_EQ(DREM_MSG_OK, Post(1, "queued"));
    // The three waiting sends are in the queue behind the posted message,
    // however late their threads started.
    for (int i = 0; i < 10000 && DREM_MSG_QueuedCount(name) < 4; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(3, calling.load());
    ASSERT_EQ(4u, DREM_MSG_QueuedCount(name));
    auto destroy = std::async(std::launch::async, [&] { return DREM_MSG_DestroyByName(name); });
    // The queued sends fail at once, while the handler still holds the thread.
    for (auto& w : waiting) {
        ASSERT_EQ(std::future_status::ready, w.wait_for(5s));
        EXPECT_EQ(DREM_MSG_ERR_DESTROYED, w.get());
    }
    EXPECT_EQ(std::future_status::timeout, destroy.wait_for(50ms));
    // The name disappears before the join is complete, so new sends fail while the old handler
    // still runs.
    EXPECT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(name));
    EXPECT_EQ(DREM_MSG_ERR_NOT_FOUND, Post(1, "late"));
    Release();
    // The send whose handler had already begun completes normally, unlike the three still queued.
    EXPECT_EQ(DREM_MSG_OK, running.get());
    EXPECT_EQ(DREM_MSG_OK, destroy.get());
    EXPECT_EQ(1u, SeenCount());
    EXPECT_EQ(1, g_entered.load());
}

std::atomic<uint32_t> g_selfDestroyResult{1};
void SelfDestroyProc(DREM_MSG_Record* r) {
    // Runs on the module's own thread, which cannot join itself, so the call returns and this
    // handler goes on to record its message.
    g_selfDestroyResult = DREM_MSG_DestroyByName(g_module.c_str());
    Record(r);
}

TEST_F(MsgBusTest, DestroyFromTheModuleThreadIsDeferredAndTheNameIsFreeAgain) {
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, SelfDestroyProc));
    ASSERT_EQ(DREM_MSG_OK, Call(1, "bye"));
    EXPECT_EQ(DREM_MSG_OK, g_selfDestroyResult.load());
    EXPECT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(name));
    // A new module of the same name works (and joins the old thread).
    InitReady();
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    EXPECT_EQ(DREM_MSG_OK, Call(1, "again"));
    // g_seen belongs to the test, not the module, so "bye" from the first one and "again" from the
    // second add up.
    EXPECT_EQ(2u, SeenCount());
}

TEST_F(MsgBusTest, QueueOverflowIsASendFailure) {
    InitReady(0, 4);
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, BlockingProc));
    Hold();
    ASSERT_EQ(DREM_MSG_OK, Post(1, "taken"));
    ASSERT_TRUE(WaitEntered(1));  // off the queue, in the handler
    for (int i = 0; i < 4; ++i) ASSERT_EQ(DREM_MSG_OK, Post(1, "q" + std::to_string(i)));
    EXPECT_EQ(DREM_MSG_ERR_QUEUE_FULL, Post(1, "over"));
    EXPECT_EQ(ENOBUFS, errno);
    // A synchronous send does not wait for room either; the handler is still held here, so waiting
    // would not help.
    EXPECT_EQ(DREM_MSG_ERR_QUEUE_FULL, Call(1, "over-sync"));
    Release();
    // "taken" plus the four queued ones; the refused sends leave no record. The next call then
    // makes six.
    ASSERT_TRUE(WaitSeen(5));
    EXPECT_EQ(DREM_MSG_OK, Call(1, "room again"));
    EXPECT_EQ(6u, SeenCount());
}

TEST_F(MsgBusTest, QueueByteBoundIsASendFailure) {
    InitReady(100, 0);
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, BlockingProc));
    Hold();
    ASSERT_EQ(DREM_MSG_OK, Post(1, "taken"));
    ASSERT_TRUE(WaitEntered(1));
    ASSERT_EQ(DREM_MSG_OK, Post(1, std::string(60, 'a')));
    // 60 + 40 = 100 fills the bound exactly and is accepted, while one more byte is refused. The 5
    // bytes of "taken" no longer count, as the handler already has that message.
    ASSERT_EQ(DREM_MSG_OK, Post(1, std::string(40, 'b')));
    EXPECT_EQ(DREM_MSG_ERR_QUEUE_FULL, Post(1, "c"));
    Release();
    ASSERT_TRUE(WaitSeen(3));
}

TEST_F(MsgBusTest, StartsNotReadyAndBecomesReady) {
    ASSERT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(name));
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_Init(name, 0xA00000, 1024));
    const uint32_t first = DREM_MSG_GetStatus(name);
    // The module thread may become ready before the status is read, so either state is right.
    EXPECT_TRUE(first == DREM_MSG_STATUS_STARTING || first == DREM_MSG_STATUS_READY);
    for (int i = 0; i < 500 && DREM_MSG_GetStatus(name) != DREM_MSG_STATUS_READY; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(DREM_MSG_STATUS_READY, DREM_MSG_GetStatus(name));
    EXPECT_EQ(DREM_MSG_ERR_EXISTS, DREM_MSG_Init(name, 0xA00000, 1024));
}

TEST_F(MsgBusTest, RefusedArguments) {
    const std::string longName(DREM_MSG_NAME_MAX + 1, 'n');
    EXPECT_EQ(DREM_MSG_ERR_PARAM, DREM_MSG_Init(nullptr, 0, 0));
    EXPECT_EQ(DREM_MSG_ERR_PARAM, DREM_MSG_Init("", 0, 0));
    EXPECT_EQ(DREM_MSG_ERR_PARAM, DREM_MSG_Init(longName.c_str(), 0, 0));
    EXPECT_EQ(EINVAL, errno);
    // The name is valid but has no module yet, so these three report not found rather than a bad
    // parameter.
    EXPECT_EQ(DREM_MSG_ERR_NOT_FOUND, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    EXPECT_EQ(DREM_MSG_ERR_NOT_FOUND, DREM_MSG_DestroyByName(name));
    EXPECT_EQ(DREM_MSG_ERR_NOT_FOUND, Post(1, "x"));
    InitReady();
    EXPECT_EQ(DREM_MSG_ERR_PARAM, DREM_MSG_RegisterMIDByName(name, 1, nullptr));
    ASSERT_EQ(DREM_MSG_OK, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    EXPECT_EQ(DREM_MSG_ERR_EXISTS, DREM_MSG_RegisterMIDByName(name, 1, RecordingProc));
    EXPECT_EQ(DREM_MSG_ERR_PARAM, DREM_MSG_AsynSend(nullptr, 4, "t", 1, name, 1, 3, 0));
    // Null is refused with length 4 but accepted with length 0, as an empty message.
    EXPECT_EQ(DREM_MSG_OK, DREM_MSG_AsynSend(nullptr, 0, "t", 1, name, 1, 3, 0));
    EXPECT_EQ(DREM_MSG_ERR_NO_HANDLER, Call(7, "nobody"));
    DREM_MSG_SynRespFree(nullptr);
}

TEST(MsgBusSeqTest, SequenceIdsAreFreshAndNeverZero) {
    uint32_t prev = DREM_MSG_GenSeqId();
    for (int i = 0; i < 1000; ++i) {
        // Each id is compared with the one just before it, so this checks neighbours, not
        // uniqueness over the whole run.
        const uint32_t id = DREM_MSG_GenSeqId();
        EXPECT_NE(0u, id);
        EXPECT_NE(prev, id);
        prev = id;
    }
}

}  // namespace
