// The application messages NetToolsMsg puts on the bus, byte for byte, and
// the keep-alive registry.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

// Registers a probe module on the bus, sends messages to it through NetToolsMsg and compares the
// raw bytes its handler received. The handler copies each message and its sequence number into
// globals under g_mutex and signals g_cv, so tests of asynchronous sends first wait in WaitMsgs
// and then lock the mutex to look. The fixture makes the module anew for each test and empties the
// globals. The registry tests at the end need no bus: they follow shared objects through hold, get
// and release by their keys.
const char* const kProbe = "layout_probe";

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::vector<uint8_t>> g_msgs;  // application messages as the handler got them
std::vector<uint32_t> g_seqs;

// Copies the bytes out so that the tests can look at them after the handler has returned and no
// longer depend on the record.
void CaptureProc(DREM_MSG_Record* r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const uint8_t* m = DREM_MSG_RecordMsg(r);
    g_msgs.emplace_back(m, m + r->msgLen);
    g_seqs.push_back(r->seqId);
    g_cv.notify_all();
}

// Copies instead of casting because an offset need not be a multiple of four: behind a 13-byte
// body the trailing word starts at 73.
uint32_t Word(const std::vector<uint8_t>& m, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + off, 4);
    return v;
}

class NetToolsMsgLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, DREM_MSG_Init(kProbe, 0, 0));
        ASSERT_EQ(0u, DREM_MSG_RegisterMIDByName(kProbe, 1, CaptureProc));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_msgs.clear();
        g_seqs.clear();
    }
    void TearDown() override { DREM_MSG_DestroyByName(kProbe); }

    static uint32_t Post(uint32_t id, uint32_t p1, uint32_t p2, const void* body, uint32_t len) {
        return NetToolsMsg::net_tools_msg_asyn_send(id, 0, p1, p2, 0, body, len, "net_tools_detect", 2, kProbe, 1, 3);
    }
    static bool WaitMsgs(size_t n) {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_cv.wait_for(lock, 5s, [&] { return g_msgs.size() >= n; });
    }
};

TEST_F(NetToolsMsgLayoutTest, HeadWordsBodyAndTrailingBytes) {
    const std::string body = "0123456789abc";
    ASSERT_EQ(0u, Post(0x32, 0x11223344, 0x55667788, body.data(), static_cast<uint32_t>(body.size())));
    ASSERT_TRUE(WaitMsgs(1));
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::vector<uint8_t>& m = g_msgs[0];
    ASSERT_EQ(body.size() + 64, m.size());
    struct {
        size_t off;
        uint32_t value;
    } const words[] = {
        {0, 0x32}, {4, 0},           {8, 0},  {12, 0}, {16, 1},
        {20, 4},   {24, 0x11223344}, {28, 2}, {32, 4}, {36, 0x55667788},
        {40, 3},   {44, 4},          {48, 0}, {52, 4}, {56, static_cast<uint32_t>(body.size())},
    };
    for (const auto& w : words) EXPECT_EQ(w.value, Word(m, w.off)) << "offset " << w.off;
    EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(m.data() + 60), body.size()));
    EXPECT_EQ(0u, Word(m, 60 + body.size()));  // the four trailing bytes
    EXPECT_NE(0u, g_seqs[0]);
}

TEST_F(NetToolsMsgLayoutTest, SynchronousSendHasTheSameLayoutAndReturnsAfterTheHandler) {
    const uint8_t body[5] = {9, 8, 7, 6, 5};
    // Starts as a non-null value, so finding null afterwards proves that the call wrote to it.
    void* resp = reinterpret_cast<void*>(1);
    ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x42, 0, 7, 8, 0, body, sizeof body, "net_tools_detect", 1,
                                                      kProbe, 1, 10, &resp));
    EXPECT_EQ(nullptr, resp);
    std::lock_guard<std::mutex> lock(g_mutex);  // no wait: the handler already ran
    ASSERT_EQ(1u, g_msgs.size());
    const std::vector<uint8_t>& m = g_msgs[0];
    ASSERT_EQ(sizeof body + 64, m.size());
    EXPECT_EQ(0x42u, Word(m, 0));
    EXPECT_EQ(7u, Word(m, 24));
    EXPECT_EQ(8u, Word(m, 36));
    EXPECT_EQ(5u, Word(m, 56));
    EXPECT_EQ(0, std::memcmp(body, m.data() + 60, sizeof body));
    // The trailing word follows the body directly, without padding: 60 + 5 = 65.
    EXPECT_EQ(0u, Word(m, 65));
}

TEST_F(NetToolsMsgLayoutTest, TheLimitIs2048BytesInAll) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    const std::vector<uint8_t> body(1985, 0xAB);
    // With the 64 bytes around it, a body of 1984 makes exactly 2048 and passes; one byte more
    // makes 2049 and is refused.
    ASSERT_EQ(0u, Post(0x01, 0, 0, body.data(), 1984));
    EXPECT_EQ(static_cast<uint32_t>(-1), Post(0x01, 0, 0, body.data(), 1985));
    EXPECT_EQ(static_cast<uint32_t>(-1),
              NetToolsMsg::net_tools_msg_syn_send(0x01, 0, 0, 0, 0, body.data(), 1985, "a", 1, kProbe, 1, 10, nullptr));
    // A length that would wrap the total is refused too.
    EXPECT_EQ(static_cast<uint32_t>(-1), Post(0x01, 0, 0, body.data(), 0xFFFFFFF0u));
    ASSERT_TRUE(WaitMsgs(1));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_EQ(2048u, g_msgs[0].size());
    }
    // Two lines, one each for the asynchronous and the synchronous send of 1985 bytes; the
    // wrapping length does not log this size.
    EXPECT_EQ(2u, trace.count("msg size err(2049 too large)"));
}

TEST_F(NetToolsMsgLayoutTest, NullBodyWithALengthSendsAnEmptyBody) {
    ASSERT_EQ(0u, Post(0x00, 0, 0, nullptr, 24));
    ASSERT_TRUE(WaitMsgs(1));
    std::lock_guard<std::mutex> lock(g_mutex);
    // The length of 24 is dropped along with the missing body, so the total is the bare 64 and the
    // length word says 0.
    ASSERT_EQ(64u, g_msgs[0].size());
    EXPECT_EQ(0u, Word(g_msgs[0], 56));
}

TEST_F(NetToolsMsgLayoutTest, ARefusedSendReturnsTheBusResultAndLogsTheSystemError) {
    TraceCapture trace;
    const uint32_t ret =
        NetToolsMsg::net_tools_msg_asyn_send(0, 0, 0, 0, 0, nullptr, 0, "a", 1, "no_such_module", 1, 3);
    EXPECT_EQ(DREM_MSG_ERR_NOT_FOUND, ret);
    EXPECT_EQ(1u, trace.count("system errno is"));
}

struct Thing {
    int value;
};
// Has the same layout as Thing, so only a check of the type itself can tell the two apart.
struct Other {
    int value;
};

TEST(KeepAliveRegistryTest, EveryHoldIsAFreshTokenSpentOnce) {
    clear_shared_objs();
    auto a = std::make_shared<Thing>(Thing{1});
    // Watches the first object without keeping it alive, which shows exactly when the last hold on
    // it is gone.
    std::weak_ptr<Thing> watch = a;
    const SharedObjKey k1 = hold_shared_obj(a);
    const SharedObjKey k2 = hold_shared_obj(a);
    EXPECT_NE(0u, k1);
    EXPECT_NE(k1, k2);
    // Two holds on one object count as two, since each key is released on its own.
    EXPECT_EQ(2u, shared_obj_count());
    // A member pointer changed between two messages: each reads its own object.
    a = std::make_shared<Thing>(Thing{2});
    const SharedObjKey k3 = hold_shared_obj(a);
    EXPECT_EQ(1, get_shared_obj<Thing>(k1)->value);
    EXPECT_EQ(2, get_shared_obj<Thing>(k3)->value);
    a.reset();
    EXPECT_FALSE(watch.expired());  // kept alive by the holds
    release_shared_obj(k1);
    EXPECT_EQ(nullptr, get_shared_obj<Thing>(k1));
    EXPECT_FALSE(watch.expired());
    // The second key was the last owner of the first object, so it is destroyed by the time this
    // call returns.
    release_shared_obj(k2, true);
    EXPECT_TRUE(watch.expired());
    release_shared_obj(k2);  // spent already: nothing
    // What remains is k3, which still holds the second object; releasing k2 twice must not have
    // touched it.
    EXPECT_EQ(1u, shared_obj_count());
    clear_shared_objs();
    EXPECT_EQ(0u, shared_obj_count());
}

TEST(KeepAliveRegistryTest, ZeroEmptyAndWrongTypeGiveNothing) {
    clear_shared_objs();
    EXPECT_EQ(nullptr, get_shared_obj<Thing>(0));
    EXPECT_EQ(0u, hold_shared_obj(std::shared_ptr<Thing>()));
    const SharedObjKey k = hold_shared_obj(std::make_shared<Thing>(Thing{5}));
    EXPECT_EQ(nullptr, get_shared_obj<Other>(k));
    // Asking with the wrong type does not use up the hold: the right type still finds the object
    // under the same key.
    EXPECT_EQ(5, get_shared_obj<Thing>(k)->value);
    release_shared_obj(0);
    // A key that was never given out is ignored, and the one real hold stays.
    release_shared_obj(k + 1000);
    EXPECT_EQ(1u, shared_obj_count());
    clear_shared_objs();
}

}  // namespace
