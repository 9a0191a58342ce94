// Random draws through ZEL_CPYPT_RealRandom against OpenSSL's RAND_bytes at
// the sizes the library asks for (4 and 12 bytes) and for a 32-byte key,
// from one thread and from four.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <vector>

#include "zel/crypto_random.h"

namespace {

void BM_ZelRealRandom(benchmark::State& state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
    ZEL_CRYPT_RandInit();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZEL_CPYPT_RealRandom(buf.data(), static_cast<unsigned>(buf.size())));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslRandBytes(benchmark::State& state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RAND_bytes(buf.data(), static_cast<int>(buf.size())));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ZelGenSequence(benchmark::State& state) {
    char buf[33];
    ZEL_CRYPT_RandInit();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DREM_Gen_Sequence(buf, sizeof buf));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ZelRealRandom)->Arg(4)->Arg(12)->Arg(32);
BENCHMARK(BM_OpenSslRandBytes)->Arg(4)->Arg(12)->Arg(32);
BENCHMARK(BM_ZelRealRandom)->Arg(12)->Threads(4);
BENCHMARK(BM_OpenSslRandBytes)->Arg(12)->Threads(4);
BENCHMARK(BM_ZelGenSequence);

}  // namespace

BENCHMARK_MAIN();
