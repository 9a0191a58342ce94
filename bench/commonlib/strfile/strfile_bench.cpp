// Building a 10 MB text from appends of 100 B up to 10 MB: the string-file
// buffer's formatted and binary appends beside std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "zel/strfile.h"

namespace {

// Sizes that do not divide this total fall a little short of it: with 100 B chunks the count is
// 104857 appends, which make 10485700 of the 10485760 bytes.
constexpr size_t kTotal = 10 * 1024 * 1024;

void AppendSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {100, 1024, 10 * 1024, 100 * 1024, 1024 * 1024, 10 * 1024 * 1024}) {
        b->Arg(size);
    }
}

void BM_StrFilePrintf(benchmark::State& state) {
    const std::string chunk(static_cast<size_t>(state.range(0)), 'p');
    const size_t count = kTotal / chunk.size();
    for (auto _ : state) {
        QEB_STRFILE* sf = QEB_STRFILEOpen(0);
        for (size_t i = 0; i < count; ++i) {
            QEB_STRFILEPrintf(sf, "%s", chunk.c_str());
        }
        benchmark::DoNotOptimize(QEB_STRFILEBuffer(sf));
        QEB_STRFILEClose(sf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * chunk.size()));
}
BENCHMARK(BM_StrFilePrintf)->Apply(AppendSizes)->Unit(benchmark::kMillisecond);

// Binary appends never grow: the record is opened at the final size.
void BM_StrFileWriteBin(benchmark::State& state) {
    const std::string chunk(static_cast<size_t>(state.range(0)), 'b');
    const size_t count = kTotal / chunk.size();
    for (auto _ : state) {
        QEB_STRFILE* sf = QEB_STRFILEOpen(static_cast<unsigned>(kTotal + 1));
        for (size_t i = 0; i < count; ++i) {
            QEB_STRFILEWriteBin(sf, chunk.data(), static_cast<unsigned>(chunk.size()));
        }
        benchmark::DoNotOptimize(QEB_STRFILEBuffer(sf));
        QEB_STRFILEClose(sf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * chunk.size()));
}
BENCHMARK(BM_StrFileWriteBin)->Apply(AppendSizes)->Unit(benchmark::kMillisecond);

void BM_StdString(benchmark::State& state) {
    const std::string chunk(static_cast<size_t>(state.range(0)), 's');
    const size_t count = kTotal / chunk.size();
    for (auto _ : state) {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            text.append(chunk);
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * chunk.size()));
}
BENCHMARK(BM_StdString)->Apply(AppendSizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
