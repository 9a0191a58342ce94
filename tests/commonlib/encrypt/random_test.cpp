// Random bytes and identifiers through the process-wide generator, with
// the crypto log hook watching what the set-up reports.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commonlib/encrypt/encrypt_log.h"
#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_seam.h"
#include "platform/os_adapter/drem_os.h"
#include "support/forked_draw.h"
#include "support/wait_until.h"
#include "zel/crypto_random.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

int Capture(const char* text) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(text);
    return 7;
}

std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_lines;
}

int CountLines(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) {
        n += l == text ? 1 : 0;
    }
    return n;
}

const std::string kEnter = "enter ZEL_CRYPT_RandInit.\n";
const std::string kSuccess = "ZEL_CRYPT_RandInit init success \n";

class Random : public ::testing::Test {
protected:
    void SetUp() override {
        crypt_seam::ClearFailures();
        ZEL_CPYPT_Cleanup();
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }
        EXPECT_EQ(QEB_ENCRYPT_RegisterLogFunc(&Capture), &Capture);
    }
    void TearDown() override {
        crypt_seam::ClearFailures();
        ZEL_CPYPT_Cleanup();
        QEB_ENCRYPT_RegisterLogFunc(nullptr);
    }
};

TEST_F(Random, BadArgumentsGiveOneAndSetNothingUp) {
    unsigned char buf[4];
    EXPECT_EQ(ZEL_CPYPT_RealRandom(nullptr, 4), 1u);
    EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, 0), 1u);
    EXPECT_EQ(DREM_Gen_Sequence(nullptr, 9), 1u);
    EXPECT_EQ(CountLines(kEnter), 0);
}

TEST_F(Random, ConcurrentFirstCallsSetUpOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<unsigned> results(kThreads, 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            unsigned char buf[12];
            results[t] = ZEL_CPYPT_RealRandom(buf, sizeof buf);
        });
    }
    while (ready < kThreads) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    for (unsigned rc : results) {
        EXPECT_EQ(rc, 0u);
    }
    EXPECT_EQ(CountLines(kEnter), 1);
    EXPECT_EQ(CountLines(kSuccess), 1);
    EXPECT_EQ(ZEL_CRYPT_RandInit(), 0u);
    EXPECT_EQ(CountLines(kEnter), 1) << "an existing set-up is kept";
}

TEST_F(Random, CleanupThenDrawSetsUpAgain) {
    unsigned char a[16], b[16];
    ASSERT_EQ(ZEL_CPYPT_RealRandom(a, sizeof a), 0u);
    EXPECT_EQ(ZEL_CPYPT_Cleanup(), 0u);
    ASSERT_EQ(ZEL_CPYPT_RealRandom(b, sizeof b), 0u);
    EXPECT_EQ(CountLines(kEnter), 2);
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

TEST_F(Random, SeedBlocksAreReturned) {
    const size_t before = DREM_MemLiveBlocks();
    ASSERT_EQ(ZEL_CRYPT_RandInit(), 0u);
    unsigned char buf[64];
    ASSERT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), 0u);
    EXPECT_EQ(DREM_MemLiveBlocks(), before);
}

TEST_F(Random, FailingLayerCodeIsPassedThrough) {
    struct Case {
        crypt_seam::Call call;
        unsigned code;
        const char* line;
    } cases[] = {
        {crypt_seam::Call::LibraryInit, 0x51, "Error while performing Library init, ulRet = 81\n"},
        {crypt_seam::Call::EnableDrbgMultithread, 0x52, "BELU_CRYPT_enableDrbgMultithread failed, ulRet = 82\n"},
        {crypt_seam::Call::RandInit, 0x53, "Error while performing default global DRBG init, ulRet = 83\n"},
        {crypt_seam::Call::EnableDrbg, 0x54, "BELU_CRYPT_enable_drbg failed, ulRet = 84\n"},
        {crypt_seam::Call::RandBytes, 0x55, "Error generating DRBG bits, ulRet = 85\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ZEL_CPYPT_Cleanup();
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }
        crypt_seam::SetFailure(c.call, c.code);
        unsigned char buf[8];
        EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), c.code);
        EXPECT_EQ(CountLines(c.line), 1);
        const bool setUpFailed = c.call != crypt_seam::Call::RandBytes;
        EXPECT_EQ(CountLines("Error RandInit, ulRet = " + std::to_string(c.code) + "\n"), setUpFailed ? 1 : 0);
        EXPECT_EQ(CountLines(kSuccess), setUpFailed ? 0 : 1);
        crypt_seam::SetFailure(c.call, 0);
        // A failed set-up is tried again by the next draw.
        EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), 0u);
    }
}

TEST_F(Random, FailingSystemSourceFailsTheSetUp) {
    crypt_seam::SetFailure(crypt_seam::Call::SysRandom, 1);
    unsigned char buf[8];
    EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), CRYPT_ERR_ENTROPY);
    EXPECT_GE(CountLines("Error during CryptGenRandom errno = 5\n"), 1);
    crypt_seam::SetFailure(crypt_seam::Call::SysRandom, 0);
    EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), 0u);
}

TEST_F(Random, CleanupWhileOthersDraw) {
    std::atomic<bool> stop{false};
    std::atomic<long> good{0};
    std::vector<std::thread> drawers;
    for (int t = 0; t < 4; ++t) {
        drawers.emplace_back([&] {
            unsigned char buf[12];
            for (int i = 0; i < 200000 && !stop; ++i) {
                const unsigned rc = ZEL_CPYPT_RealRandom(buf, sizeof buf);
                ASSERT_EQ(rc, 0u) << "draw " << i;
                ++good;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        ZEL_CPYPT_Cleanup();
        if (i % 16 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    stop = true;
    for (auto& t : drawers) {
        t.join();
    }
    EXPECT_GT(good.load(), 0);
}

// Runs ZEL_CPYPT_Cleanup on a thread of its own whenever a draw reaches the
// generator, and lets that draw go on once the clean-up is over, or after
// 100 ms when the clean-up has to wait for the draw.
class CleanupInsideEveryDraw {
public:
    CleanupInsideEveryDraw() : thread_([this] { Run(); }) {
        s_active.store(this);
        crypt_seam::SetDrawHook(&Hook);
    }
    ~CleanupInsideEveryDraw() {
        crypt_seam::SetDrawHook(nullptr);
        s_active.store(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    int Cleanups() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

private:
    static void Hook() {
        if (CleanupInsideEveryDraw* self = s_active.load()) {
            self->CleanNow();
        }
    }
    void CleanNow() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int ticket = ++requested_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_ >= ticket; });
    }
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || done_ < requested_; });
            if (done_ == requested_) {
                return;  // stopped, nothing asked for
            }
            lock.unlock();
            ZEL_CPYPT_Cleanup();
            lock.lock();
            ++done_;
            cv_.notify_all();
        }
    }

    static inline std::atomic<CleanupInsideEveryDraw*> s_active{nullptr};
    std::mutex mutex_;
    std::condition_variable cv_;
    int requested_ = 0;
    int done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The first draw sets the generator up (the fixture cleaned it up), the
// later ones find it set up; a clean-up lands inside each.
TEST_F(Random, CleanupDuringADrawDoesNotFailIt) {
    CleanupInsideEveryDraw cleaner;
    for (int i = 0; i < 4; ++i) {
        unsigned char buf[12];
        EXPECT_EQ(ZEL_CPYPT_RealRandom(buf, sizeof buf), 0u) << "draw " << i;
    }
    EXPECT_EQ(CountLines("Error generating DRBG bits, ulRet = " + std::to_string(CRYPT_ERR_NOT_INIT) + "\n"), 0);
}

// A log hook that goes back into the generator once, from the first line
// that starts with g_hookLine: it draws, or cleans the generator up, and
// records what that gave. The lines are captured as Capture does.
enum class HookCall { Draw, Cleanup };
std::atomic<HookCall> g_hookCall{HookCall::Draw};
std::atomic<const char*> g_hookLine{""};
std::atomic<bool> g_hookArmed{false};
std::atomic<unsigned> g_hookResult{99};

int ReenteringHook(const char* text) {
    Capture(text);
    if (std::string(text).rfind(g_hookLine.load(), 0) == 0 && g_hookArmed.exchange(false)) {
        if (g_hookCall.load() == HookCall::Draw) {
            unsigned char inner[8];
            g_hookResult.store(ZEL_CPYPT_RealRandom(inner, sizeof inner));
        } else {
            g_hookResult.store(ZEL_CPYPT_Cleanup());
        }
    }
    return 0;
}

void ArmHook(HookCall call, const char* line) {
    g_hookCall.store(call);
    g_hookLine.store(line);
    g_hookResult.store(99);
    g_hookArmed.store(true);
    QEB_ENCRYPT_RegisterLogFunc(&ReenteringHook);
}

// Runs check in a forked child and expects it to give "" (else it names what
// went wrong). A generator lock left held or broken would hang or spoil every
// later test, so the scenario gets a process of its own and at most 20 s.
void ExpectPassesInChild(std::string (*check)()) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string fault = check();
        const ssize_t n = write(fds[1], fault.data(), fault.size());
        _exit(fault.empty() && n == 0 ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char fault[256] = {};
    const ssize_t n = read(fds[0], fault, sizeof fault - 1);
    close(fds[0]);
    EXPECT_TRUE(ended) << "the child hung (deadlock)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << (n > 0 ? fault : "");
}

// The first draw after a clean-up sets the generator up; one of its set-up
// lines reaches a hook that draws, or cleans up, itself.
std::string DrawWithReenteringHook(HookCall call, const std::string& line) {
    ZEL_CPYPT_Cleanup();
    ArmHook(call, line.c_str());
    unsigned char buf[16];
    if (unsigned rc = ZEL_CPYPT_RealRandom(buf, sizeof buf); rc != 0) {
        return "outer draw gave " + std::to_string(rc);
    }
    if (g_hookArmed.load()) {
        return "the set-up did not write the line";
    }
    if (g_hookResult.load() != 0) {
        return "the hook's own call gave " + std::to_string(g_hookResult.load());
    }
    if (Lines() != std::vector<std::string>{kEnter, kSuccess}) {
        return "lines changed";
    }
    // The generator still works, whatever the hook did to it.
    if (unsigned rc = ZEL_CPYPT_RealRandom(buf, sizeof buf); rc != 0) {
        return "next draw gave " + std::to_string(rc);
    }
    return "";
}

TEST_F(Random, LogHookMayDrawDuringASetUp) {
    ExpectPassesInChild([] { return DrawWithReenteringHook(HookCall::Draw, kEnter); });
    ExpectPassesInChild([] { return DrawWithReenteringHook(HookCall::Draw, kSuccess); });
}

TEST_F(Random, LogHookMayCleanUpDuringASetUp) {
    ExpectPassesInChild([] { return DrawWithReenteringHook(HookCall::Cleanup, kEnter); });
    ExpectPassesInChild([] { return DrawWithReenteringHook(HookCall::Cleanup, kSuccess); });
}

// A forked child's first draw reseeds; with the system source failing, the
// reseed's error line reaches a hook that cleans the generator up. The draw
// fails, with its lines in the order they happened.
TEST_F(Random, LogHookMayCleanUpWhenAReseedFails) {
    unsigned char warm[8];
    ASSERT_EQ(ZEL_CPYPT_RealRandom(warm, sizeof warm), 0u);
    ExpectPassesInChild([]() -> std::string {
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
        }
        ArmHook(HookCall::Cleanup, "Error during CryptGenRandom");
        crypt_seam::SetFailure(crypt_seam::Call::SysRandom, 1);
        unsigned char buf[8];
        const unsigned rc = ZEL_CPYPT_RealRandom(buf, sizeof buf);
        crypt_seam::SetFailure(crypt_seam::Call::SysRandom, 0);
        if (rc != CRYPT_ERR_ENTROPY) {
            return "draw gave " + std::to_string(rc);
        }
        if (g_hookResult.load() != 0) {
            return "the hook's clean-up gave " + std::to_string(g_hookResult.load());
        }
        const std::vector<std::string> expected{
            "Error during CryptGenRandom errno = 5\n",
            "Error generating DRBG bits, ulRet = " + std::to_string(CRYPT_ERR_ENTROPY) + "\n"};
        if (Lines() != expected) {
            return "lines changed";
        }
        return "";
    });
}

TEST_F(Random, ForkedChildDrawsDifferentBytes) {
    unsigned char warm[8];
    ASSERT_EQ(ZEL_CPYPT_RealRandom(warm, sizeof warm), 0u);
    std::array<unsigned char, 32> child{};
    ASSERT_NO_FATAL_FAILURE(draw_in_forked_child(
        [](unsigned char* buf, size_t len) { return ZEL_CPYPT_RealRandom(buf, static_cast<unsigned>(len)) == 0; },
        child));
    unsigned char parent[32];
    ASSERT_EQ(ZEL_CPYPT_RealRandom(parent, sizeof parent), 0u);
    EXPECT_NE(0, std::memcmp(parent, child.data(), sizeof parent));
}

TEST_F(Random, SequenceLengthsAndAlphabet) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(DREM_Gen_Sequence(buf, 9), 0u);
    EXPECT_EQ(std::strlen(buf), 8u);
    EXPECT_EQ(std::string(buf).find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(buf[9], 'x');
    EXPECT_EQ(DREM_Gen_Sequence(buf, 1), 0u);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(DREM_Gen_Sequence(buf, 0), 0u);
    EXPECT_EQ(buf[0], 'x');

    std::set<char> seen;
    std::vector<char> big(4001);
    ASSERT_EQ(DREM_Gen_Sequence(big.data(), static_cast<unsigned>(big.size())), 0u);
    seen.insert(big.begin(), big.end() - 1);
    EXPECT_EQ(seen.size(), alphabet.size()) << "every character turns up in 4000 draws";
}

TEST_F(Random, SequenceReportsAFailedDraw) {
    crypt_seam::SetFailure(crypt_seam::Call::RandBytes, 0x77);
    char buf[9] = "zzzzzzzz";
    EXPECT_EQ(DREM_Gen_Sequence(buf, sizeof buf), 0x77u);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(Random, LogLinesAreCutAt511AndReturnTheHookResult) {
    std::string longText(600, 'a');
    EXPECT_EQ(encrypt_log("%s", longText.c_str()), 7);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(511, 'a'));
    QEB_ENCRYPT_RegisterLogFunc(nullptr);
    EXPECT_EQ(encrypt_log("%s", "quiet"), 0);
    EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
