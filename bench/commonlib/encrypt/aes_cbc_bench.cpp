// AES-256-CBC through the library's exports against the same work done
// directly with OpenSSL's EVP interface (a fresh context per message, as
// the exports need), at 64 B, 1 KB and 1 MB.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "zel/crypto_cipher.h"

namespace {

const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// One CBC block. Using the same key and IV for each message keeps the work equal between
// iterations and lets ciphertext made by EvpRun be decrypted through the exports.
const unsigned char kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

struct Buffers {
    // CBC padding adds 1 to 16 bytes, and a full block when the input is already a multiple of 16,
    // so 64 plain bytes become 80. The extra 16 bytes cover that case.
    explicit Buffers(size_t n) : plain(n, 0x5C), cipher(n + 16), back(n + 16) {}
    std::vector<unsigned char> plain;
    std::vector<unsigned char> cipher;
    std::vector<unsigned char> back;
};

// Creates and frees a context per call, so that cost is inside the timing. Returns the total bytes
// written, which the decrypt benchmarks use as their ciphertext length. The caller must give out
// room for the padding.
int EvpRun(bool enc, const unsigned char* in, int inLen, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int last = 0;
    if (enc) {
        EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), kKey, kIv, nullptr);
        EVP_EncryptUpdate(ctx, out, &n, in, inLen);
        // Writes the padded last block behind what Update produced. For 64 bytes, Update writes 64
        // and this step 16, so n + last is 80.
        EVP_EncryptFinal_ex(ctx, out + n, &last);
    } else {
        EVP_DecryptInit_ex2(ctx, EVP_aes_256_cbc(), kKey, kIv, nullptr);
        EVP_DecryptUpdate(ctx, out, &n, in, inLen);
        // Update holds back the last block because it may be padding. For 80 bytes it writes 64,
        // and this step removes a block that is all padding and adds 0.
        EVP_DecryptFinal_ex(ctx, out + n, &last);
    }
    EVP_CIPHER_CTX_free(ctx);
    return n + last;
}

void BM_ZelEncrypt(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Set again in every iteration, because the call gets its address and can change it. It
        // starts as the full size of the output buffer.
        unsigned outLen = static_cast<unsigned>(b.cipher.size());
        benchmark::DoNotOptimize(ZEL_AES_CBC_Encrypt(kKey, 32, kIv, 16, b.plain.data(),
                                                     static_cast<unsigned>(b.plain.size()), b.cipher.data(), &outLen,
                                                     nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EvpEncrypt(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(EvpRun(true, b.plain.data(), static_cast<int>(b.plain.size()), b.cipher.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZelDecrypt(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    const int cipherLen = EvpRun(true, b.plain.data(), static_cast<int>(b.plain.size()), b.cipher.data());
    for (auto _ : state) {
        unsigned outLen = static_cast<unsigned>(b.back.size());
        benchmark::DoNotOptimize(ZEL_AES_CBC_Decrypt(
            kKey, 32, kIv, 16, b.cipher.data(), static_cast<unsigned>(cipherLen), b.back.data(), &outLen, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EvpDecrypt(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    const int cipherLen = EvpRun(true, b.plain.data(), static_cast<int>(b.plain.size()), b.cipher.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EvpRun(false, b.cipher.data(), cipherLen, b.back.data()));
    }
    // The rate uses the plain size, not cipherLen, so the 16 padding bytes don't raise the decrypt
    // figures; at 64 B they would add a quarter.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(64)->Arg(1024)->Arg(1 << 20);
}

BENCHMARK(BM_ZelEncrypt)->Apply(Sizes);
BENCHMARK(BM_EvpEncrypt)->Apply(Sizes);
BENCHMARK(BM_ZelDecrypt)->Apply(Sizes);
BENCHMARK(BM_EvpDecrypt)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
