// Everything at once for a few seconds: host threads sending, closing,
// re-creating and resizing while the server drops connections. Run under
// the thread sanitizer it must report nothing; in any build nothing may
// crash, hang or leak a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "commonlib/mediaSocket/MediaSocketManager.h"
#include "commonlib/mediaSocket/media_test_util.h"
#include "support/media_test_server.h"
#include "support/thread_count.h"
#include "zel/media.h"

namespace {

using namespace media_test;

// The callbacks call exports back now and then, as hosts do.
std::atomic<uint64_t> g_received{0};
// fetch_add returns the value before the increment, so calls 0, 300, 600 and so on go back into
// the exports from inside the callback. The server echoes what it gets, so answering every packet
// would feed itself without end; one in 300 keeps that small.
void CountRecv(uint32_t sessionId, int, int mediaType, const uint8_t* payload, int len) {
    if (g_received.fetch_add(1) % 300 == 0) {
        MediaStats st;
        DREM_MediaGetStats(sessionId, mediaType, &st);
        DREM_MediaSend(sessionId, 1, mediaType, payload, len, 2);
    }
}
std::atomic<uint64_t> g_events{0};
// One event in five asks for a re-creation from within the callback. Since a re-creation can lead
// to further events, answering each of them could keep the cycle going by itself.
void CountEvent(uint32_t sessionId, int mediaType, int, int) {
    if (g_events.fetch_add(1) % 5 == 0) DREM_MediaReCreateChannel(sessionId, mediaType);
}
std::atomic<uint64_t> g_lines{0};
// Log lines can come from several threads at once, so the callback touches nothing but an atomic
// counter.
void CountLine(const char*) {
    g_lines.fetch_add(1);
}

// The callbacks are installed before the channel connects, so early packets and events find them.
// Later results are ignored, since in this test another thread may close the type between two
// calls.
void OpenType(uint32_t sid, int type, int channels, uint16_t port) {
    if (DREM_MediaCreateSocket(sid, type, channels) != 0) return;
    DREM_MediaRegisterRecvCallback(sid, type, &CountRecv);
    DREM_MediaSetEventCallback(sid, type, &CountEvent);
    DREM_MediaCreateChannel(sid, type, "127.0.0.2", port, "");
}

TEST(MediaStress, ConcurrentSendsClosesReCreationsAndDrops) {
    MediaTestServer server;
    ASSERT_TRUE(server.ok());
    // The echo supplies the received packets that the check on g_received depends on.
    server.set_echo(true);
    DREM_MediaSetLogCallback(&CountLine);
    const uint32_t sid = 5000;
    // Taken before the first session exists, as the number of receive threads to return to at the
    // end.
    const int threadsBefore = count_threads_named("TCPSocketRecvTh");
    OpenType(sid, 1, 4, server.port());
    OpenType(sid, 0, 1, server.port());
    OpenType(sid, 2, 1, server.port());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int type : {0, 1, 2}) {
        // The type is captured by value because the loop variable is gone before the thread ends.
        // The locals captured by reference outlive the threads, which are joined below.
        threads.emplace_back([&, type] {
            std::vector<uint8_t> p(type == 1 ? 160 : 1200);
            uint16_t seq = 0;
            while (!stop.load()) {
                // Bytes 2 and 3 are the RTP sequence number, high byte first, by which audio
                // packets are put in order. The 16-bit counter wraps to 0 after 65535.
                p[2] = static_cast<uint8_t>(seq >> 8);
                p[3] = static_cast<uint8_t>(seq++);
                DREM_MediaSend(sid, seq % 3 == 0 ? 1 : 0, type, p.data(), static_cast<int>(p.size()), 1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    threads.emplace_back([&] {  // re-creation and resizing by the host
        for (int i = 0; !stop.load(); ++i) {
            DREM_MediaReCreateChannel(sid, i % 2);
            // The size runs through 30720, 40720 and 50720, so it differs from call to call. A
            // repeated size would keep the old rings and test nothing.
            DREM_MediaSetChannelBufSize(sid, 1, 30720 + (i % 3) * 10000);
            DREM_MediaSetTcpBufSize(sid, 0, 131072, i % 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    threads.emplace_back([&] {  // one media type comes and goes
        while (!stop.load()) {
            DREM_MediaCloseSocket(sid, 2);
            OpenType(sid, 2, 1, server.port());
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    threads.emplace_back([&] {  // a second session comes and goes
        // (Video: freeing a session by its Aux or MS type holds every export
        // for 100 ms.)
        while (!stop.load()) {
            OpenType(sid + 1, 0, 1, server.port());
            // The send follows the connect at once and the close follows the send, so the session
            // may be torn down with its connection or packet still in progress.
            DREM_MediaSend(sid + 1, 0, 0, "abc", 3, 0);
            DREM_MediaCloseSocket(sid + 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    threads.emplace_back([&] {  // readers and callback changes
        MediaStats st;
        while (!stop.load()) {
            // Type 3 is never opened here, so the calls for an absent type run alongside the
            // others.
            for (int t = 0; t < 4; ++t) {
                DREM_MediaGetStats(sid, t, &st);
                DREM_MediaGetChannelBufSize(sid, t);
                DREM_MediaRegisterRecvCallback(sid, t, &CountRecv);
                DREM_MediaSetEventCallback(sid, t, &CountEvent);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {  // the server drops connections
        // The fixed seed repeats the sequence of random numbers, but thread timing still varies
        // from run to run.
        std::mt19937 rng(3);
        while (!stop.load()) {
            const auto open = server.open_connections();
            // The modulo below needs at least one connection.
            if (!open.empty()) {
                const int c = open[rng() % open.size()];
                // Chooses between an abrupt reset and an orderly close, two endings that a
                // receiving socket sees differently.
                if (rng() % 2) {
                    server.reset_connection(c);
                } else {
                    server.close_connection(c);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop.store(true);
    // All threads must be gone before the checks, as they use the server and would reopen types
    // that are closed below.
    for (auto& t : threads) t.join();

    EXPECT_GT(g_received.load(), 100u) << "server got " << server.packets().size() << ", events " << g_events.load();
    // The opening calls ask for 4 + 1 + 1 = 6 channels, so more than 20 accepted connections show
    // that channels kept being opened during the run.
    EXPECT_GT(server.accepted(), 20u);
    for (int t = 0; t < 4; ++t) DREM_MediaCloseSocket(sid, t);
    // Closing the last type frees the session itself, hence the code for a missing session.
    EXPECT_EQ(DREM_MediaSend(sid, 0, 0, "x", 1, 0), -997);
    // Threads of freed sessions finish in the background, so the manager must have none pending
    // before they are counted.
    EXPECT_TRUE(Eventually([&] { return MediaSocketManager::GetInstance().PendingThreads() == 0; }, 10000));
    EXPECT_EQ(settle_threads_named("TCPSocketRecvTh", threadsBefore), threadsBefore);
    // Cleared last, so that lines written while the threads end still reach the callback and later
    // tests do not.
    DREM_MediaSetLogCallback(nullptr);
}

}  // namespace
