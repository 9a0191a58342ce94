// The test seam: manual clock for the clock calls and sleep, scripted
// socket results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "tests/platform/os_adapter/loopback.h"

namespace {

// Checks that the seam can replace time and socket results under the ordinary adapter calls, and
// that the real behaviour returns afterwards. The clock and the hooks are shared by the whole
// process, so TearDown clears both even when a test stops early. Tests first install a clock or
// hook, then call the adapter as a normal caller would, in some cases from a second thread.
class DremOsSeam : public testing::Test {
protected:
    void TearDown() override {
        drem_seam::ClearSocketHooks();
        drem_seam::UseRealClock();
    }
};

TEST_F(DremOsSeam, ManualClockDrivesRunTimeAndSystemTime) {
    drem_seam::UseManualClock(0xFFFFFFF0ULL);
    EXPECT_EQ(DREM_GetSysRunTimeEx(), 0xFFFFFFF0ULL);
    EXPECT_EQ(DREM_GetSystemTime(), 0xFFFFFFF0ULL);
    // 0xFFFFFFF0 plus 0x20 is 0x100000010. The 64-bit reading keeps the carry, and the 32-bit one
    // is left with 0x10.
    drem_seam::AdvanceClock(0x20);
    EXPECT_EQ(DREM_GetSysRunTimeEx(), 0x100000010ULL);
    EXPECT_EQ(DREM_GetSysRunTime(), 0x10U);  // wraps as 32 bits
    EXPECT_EQ(drem_seam::ManualNow(), 0x100000010ULL);

    drem_seam::UseRealClock();
    const uint64_t real = DREM_GetSystemTime();
    EXPECT_GT(real, 1600000000000ULL);  // back on the calendar
}

TEST_F(DremOsSeam, SleepEndsOnlyWhenTheClockPassesItsDeadline) {
    drem_seam::UseManualClock(1000);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        DREM_SleepMs(5000);
        woke = true;
    });
    // The sleeper is counted once it waits; an advance before that would
    // move its deadline.
    for (int i = 0; i < 1000 && drem_seam::ManualSleepers() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(drem_seam::ManualSleepers(), 1u);
    // The sleep began at 1000 and is due at 6000. This step reaches 5999, one short, and the later
    // step of 1 reaches it exactly.
    drem_seam::AdvanceClock(4999);
    // Real time passes here so that a sleeper woken too early has a chance to set the flag before
    // it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(woke.load());
    drem_seam::AdvanceClock(1);
    for (int i = 0; i < 200 && !woke.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(woke.load());
    sleeper.join();
    EXPECT_EQ(drem_seam::ManualSleepers(), 0u);
    const uint64_t start = DREM_GetPerfCounter();
    // A sleep of zero has to return although nobody advances the manual clock.
    DREM_SleepMs(0);
    EXPECT_LT(DREM_GetPerfCounter() - start, DREM_GetPerfFrequency());
}

TEST_F(DremOsSeam, SleepersReturnWhenTheRealClockComesBack) {
    // The manual clock is never advanced in this test, so the deadline at 100000 cannot be what
    // ends the sleep.
    drem_seam::UseManualClock(0);
    std::thread sleeper([] { DREM_SleepMs(100000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drem_seam::UseRealClock();
    sleeper.join();  // would hang if the sleep kept waiting on the manual clock
}

TEST_F(DremOsSeam, ScriptedSendAndRecvReplaceTheRealCalls) {
    drem_test::TcpPair pair = drem_test::ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    const int scripted = pair.client.get();
    // A hook that returns true supplies the result and the error code itself. Returning false
    // passes the call on to the real socket, which limits the script to one descriptor.
    drem_seam::SetSendHook([scripted](int fd, const void*, int, int* result, int* err) {
        if (fd != scripted) return false;
        *result = -1;
        *err = DREM_WSANOTINITIALISED;
        return true;
    });
    drem_seam::SetRecvHook([scripted](int fd, void* buf, int len, int* result, int* err) {
        // The length check keeps the three-byte copy within the caller's buffer.
        if (fd != scripted || len < 3) return false;
        std::memcpy(buf, "abc", 3);
        *result = 3;
        *err = 0;
        return true;
    });
    EXPECT_EQ(DREM_Send(scripted, "x", 1, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSANOTINITIALISED);
    // Other sockets take the real path.
    EXPECT_EQ(DREM_Send(pair.server.get(), "real", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(DREM_Recv(scripted, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "abc");

    drem_seam::ClearSocketHooks();
    EXPECT_EQ(DREM_Send(scripted, "x", 1, 0), 1);
    // Clears the scripted text, so the four received bytes are followed by a zero and compare as a
    // string.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(DREM_Recv(scripted, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "real");
}

TEST_F(DremOsSeam, ScriptedSendOffersAGatheredSendItsFirstBufferOnly) {
    drem_test::TcpPair pair = drem_test::ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    const int scripted = pair.client.get();
    std::atomic<int> seenLen{0};
    drem_seam::SetSendHook([&](int fd, const void*, int len, int* result, int* err) {
        if (fd != scripted) return false;
        seenLen = len;
        *result = len - 1;
        *err = 0;
        return true;
    });
    const DREM_IoVec iov[2] = {{"abcd", 4}, {"efgh", 4}};
    EXPECT_EQ(DREM_SendV(scripted, iov, 2, 0), 3);
    EXPECT_EQ(seenLen.load(), 4);
}

TEST_F(DremOsSeam, ScriptedConnectAndPoll) {
    drem_seam::SetConnectHook([](int, int* result, int* err) {
        *result = -1;
        *err = DREM_WSAETIMEDOUT;
        return true;
    });
    drem_seam::SetPollHook([](DREM_PollFd* fds, unsigned count, int, int* result, int* err) {
        for (unsigned i = 0; i < count; ++i) fds[i].revents = DREM_POLLHUP | DREM_POLLERR;
        *result = static_cast<int>(count);
        *err = 0;
        return true;
    });
    const sockaddr_in a = drem_test::Loopback(9);
    // The hook answers before the descriptor matters, so -1 serves as well as an open socket.
    EXPECT_EQ(DREM_Connect(-1, drem_test::Sa(a), sizeof a), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAETIMEDOUT);
    DREM_PollFd p{5, DREM_POLLOUT, 0};
    EXPECT_EQ(DREM_Poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, DREM_POLLHUP | DREM_POLLERR);
}

TEST_F(DremOsSeam, HooksMayBeReplacedWhileOtherThreadsSend) {
    drem_test::TcpPair pair = drem_test::ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    const int fd = pair.client.get();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread sender([&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            // An empty send returns 0 on the real path and -7 from the hook; another value means a
            // call saw a broken mix. Sending no bytes also means the unread peer never fills up
            // and blocks the sender.
            const int r = DREM_Send(fd, "", 0, 0);
            if (r != 0 && r != -7) bad.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        drem_seam::SetSendHook([](int, const void*, int, int* result, int* err) {
            *result = -7;
            *err = 0;
            return true;
        });
        drem_seam::ClearSocketHooks();
    }
    // The sender must be joined before bad is judged and before pair closes the descriptor it
    // uses.
    stop = true;
    sender.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
