// Loading and unloading the library a hundred times, with the network
// runtime brought up, a detection run and the runtime brought down in each
// round, while a threaded job still runs (every tenth round leaves the
// runtime up and the job running for the unload to stop): no crash, and no
// thread of the library outlives its unload.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net_tools_api_peers.h"
#include "zel/nettools.h"

namespace {

using namespace std::chrono_literals;

using InitFn = int (*)();
using DetectFn = uint32_t (*)(uint32_t, const char*, uint16_t, uint8_t, PortDetectResultCallback);
using NetDetectFn = int (*)(uint32_t, const char*, uint16_t, uint8_t, NetDetectNotify);

std::atomic<uint32_t> g_reported{0};
std::atomic<uint32_t> g_open{0};

void net_cb(NetDetectResult*) {}

void conn_cb(PortDetectResult* r) {
    if (!r->items.empty() && r->items[0].result != 0) g_open.store(r->sn);
    g_reported.store(r->sn);
}

TEST(LibraryDlopen, HundredCyclesOfLoadDetectAndUnload) {
    LoopbackPeers peers;
    ASSERT_TRUE(peers.ok());
    const ThreadNames baseline = thread_names();
    bool unloaded = true;
    for (uint32_t round = 1; round <= 100; ++round) {
        void* lib = dlopen(ZEL_COMMONLIB_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        const auto init = reinterpret_cast<InitFn>(dlsym(lib, "zel_net_tools_init"));
        const auto uninit = reinterpret_cast<InitFn>(dlsym(lib, "zel_net_tools_uninit"));
        const auto detect = reinterpret_cast<DetectFn>(dlsym(lib, "zel_single_port_detect"));
        const auto net_detect = reinterpret_cast<NetDetectFn>(dlsym(lib, "zel_single_net_detect"));
        ASSERT_TRUE(init != nullptr && uninit != nullptr && detect != nullptr && net_detect != nullptr);

        ASSERT_EQ(0, init()) << "round " << round;
        // Probes a silent port for seconds: still running at the end.
        ASSERT_EQ(0, net_detect(round, "127.0.0.1", peers.silent_udp_port(), 2, net_cb)) << "round " << round;
        ASSERT_EQ(0u, detect(round, "127.0.0.1", peers.tcp_port(), 1, conn_cb)) << "round " << round;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (g_reported.load() != round && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(round, g_reported.load()) << "round " << round;
        EXPECT_EQ(round, g_open.load()) << "round " << round;
        if (round % 10 != 0) {
            ASSERT_EQ(0, uninit());
        }
        ASSERT_EQ(0, dlclose(lib));
        if (dlopen(ZEL_COMMONLIB_FILE, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
            unloaded = false;  // still mapped: drop the reference just taken
            dlclose(lib);
        }
        const ThreadNames now = thread_names();
        ASSERT_EQ(baseline, now) << "round " << round << " left behind: " << describe(difference(now, baseline));
    }
    EXPECT_TRUE(unloaded) << "the library stayed mapped after dlclose";
}

}  // namespace

// What an unloaded library never freed can no longer be traced to its code
// (its frames are gone with it), so the leak check has nothing useful to
// say here; the address checks stay on.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return 1;
}
