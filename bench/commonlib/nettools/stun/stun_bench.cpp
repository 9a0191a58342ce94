// Binding Requests built per second, bare and behind the private header,
// from one thread and from four sharing the credential table.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zel/stun.h"

namespace {

// Registers local and remote credentials and a channel id under one key, which both benchmarks
// then use to build packets. The function-local static makes the setup run once even when four
// threads enter together; the others wait until it is done. The copied lengths leave out the
// terminating null, which the zeroed structs supply.
void SetUpKey() {
    static const bool done = [] {
        StunIceInfo local{};
        std::memcpy(local.ufrag, "benchLocal", 10);
        std::memcpy(local.pwd, "bench-local-password-22", 23);
        StunIceInfo remote{};
        std::memcpy(remote.ufrag, "benchRemote", 11);
        std::memcpy(remote.pwd, "bench-remote-password-22", 24);
        DREM_StunSetLocalIceInfo("stun_audio_1", &local);
        DREM_StunSetRemoteIceInfo("stun_audio_1", &remote);
        DREM_StunSetChannelId("stun_audio_1", 1);
        return true;
    }();
    (void)done;
}

void BM_BuildBare(benchmark::State& state) {
    SetUpKey();
    uint8_t buf[DREM_STUN_MIN_BUF];
    for (auto _ : state) {
        // Passed by pointer, so it is set to the full buffer size again before each call.
        int len = sizeof buf;
        benchmark::DoNotOptimize(DREM_StunBuildStunPacket("stun_audio_1", buf, &len));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BuildWithHeadFuzzy(benchmark::State& state) {
    SetUpKey();
    uint8_t buf[DREM_STUN_MIN_BUF_WITH_HEAD];
    for (auto _ : state) {
        int len = sizeof buf;
        // The key here is only a prefix of the registered "stun_audio_1", so this call depends on
        // the fuzzy match.
        benchmark::DoNotOptimize(DREM_StunBuildPacketOfFuzzyMatchKey("stun_audio", buf, &len));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BuildBare);
BENCHMARK(BM_BuildWithHeadFuzzy);
BENCHMARK(BM_BuildBare)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
