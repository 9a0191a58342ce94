// Base64 encode and decode through the exports against OpenSSL's block
// coder on the same buffers (1 KB and 1 MB), in bytes per second of the
// plain side. The exports allocate their result; OpenSSL writes into a
// buffer made once.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <random>
#include <vector>

#include "zel/base64.h"

namespace {

// The fixed seed gives the encoders and decoders the same bytes for a given size.
std::vector<unsigned char> Plain(size_t n) {
    std::mt19937 rng(7);
    std::vector<unsigned char> v(n);
    for (auto& b : v) {
        b = static_cast<unsigned char>(rng());
    }
    return v;
}

std::vector<unsigned char> Coded(const std::vector<unsigned char>& plain) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL. For 1024 bytes that is 4 * 342 + 1 = 1369.
    std::vector<unsigned char> text(4 * ((plain.size() + 2) / 3) + 1);
    // The returned length leaves out the NUL, so the resize drops it and the text length is a
    // multiple of four, as the decoder needs.
    text.resize(static_cast<size_t>(EVP_EncodeBlock(text.data(), plain.data(), static_cast<int>(plain.size()))));
    return text;
}

void BM_ZelEncode(benchmark::State& state) {
    auto plain = Plain(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The result is allocated and freed within one iteration, so both costs are part of the
        // measured time. Without the free, memory would grow with the iteration count.
        char* out = nullptr;
        benchmark::DoNotOptimize(QEB_BASE64Encode(plain.data(), static_cast<int>(plain.size()), &out));
        QEB_BASE64Free(&out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslEncode(benchmark::State& state) {
    auto plain = Plain(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), plain.data(), static_cast<int>(plain.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZelDecode(benchmark::State& state) {
    auto text = Coded(Plain(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        char* out = nullptr;
        benchmark::DoNotOptimize(
            QEB_BASE64Decode(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()), &out));
        QEB_BASE64Free(&out);
    }
    // Counts the decoded bytes, not the longer Base64 text, so decode rates stand on the same
    // scale as encode rates.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslDecode(benchmark::State& state) {
    auto text = Coded(Plain(static_cast<size_t>(state.range(0))));
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes: 1368
    // characters give 1026 bytes, not 1024. A buffer as long as the text always holds that.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ZelEncode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_OpenSslEncode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_ZelDecode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_OpenSslDecode)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
