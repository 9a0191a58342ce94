// Cost of one library trace line: with the trace off, filtered out by the
// print level, and written; beside it a plain spdlog file logger writing
// the same text, flushed per line as the trace is, and buffered.
#include "commonlib/commlib_trace.h"
#include "support/scratch_dir.h"
#include "zel/trace.h"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <memory>
#include <string>

namespace {

void BM_TraceOff(benchmark::State& state) {
    // Any log still running in this process is stopped before the loop, so that the macro meets a
    // disabled trace.
    zel_commlib_log_stop();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZEL_TRACE(2, "Bench::recv", "recvid=%d len=%d fd=%d", i++, 1200, 17));
    }
}
BENCHMARK(BM_TraceOff);

void BM_TraceFilteredByLevel(benchmark::State& state) {
    ScratchDir dir;
    // Print level 1 stops a level 3 line at the filter, so nothing from the loop is written.
    zel_commlib_set_log_params(1, 10240, 0, dir.path().string().c_str());
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZEL_TRACE(3, "Bench::recv", "recvid=%d len=%d fd=%d", i++, 1200, 17));
    }
    // Stopped while dir still exists, because its destructor runs only after this body ends.
    zel_commlib_log_stop();
}
BENCHMARK(BM_TraceFilteredByLevel);

void BM_TraceWritten(benchmark::State& state) {
    ScratchDir dir;
    // Print level 2 equals the level of the traced line, which therefore passes the filter and is
    // written.
    zel_commlib_set_log_params(2, 10240, 0, dir.path().string().c_str());
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZEL_TRACE(2, "Bench::recv", "recvid=%d len=%d fd=%d", i++, 1200, 17));
    }
    zel_commlib_log_stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWritten);

void plainSpdlog(benchmark::State& state, bool flushEachLine) {
    ScratchDir dir;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.file("plain.txt"));
    // Built directly instead of through spdlog's registry, where a second logger named plain would
    // be rejected when the benchmark library runs this body again.
    spdlog::logger logger("plain", sink);
    logger.set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %v");
    if (flushEachLine) {
        // Trace is the lowest severity, so the info lines below each cause a flush.
        logger.flush_on(spdlog::level::trace);
    }
    int i = 0;
    for (auto _ : state) {
        logger.info("[2] Commlib Bench::recv({}:{}) recvid={} len={} fd={}", __FILE__, __LINE__, i++, 1200, 17);
    }
    logger.flush();
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainSpdlogFlushed(benchmark::State& state) {
    plainSpdlog(state, true);
}
BENCHMARK(BM_PlainSpdlogFlushed);

void BM_PlainSpdlogBuffered(benchmark::State& state) {
    plainSpdlog(state, false);
}
BENCHMARK(BM_PlainSpdlogBuffered);

}  // namespace

BENCHMARK_MAIN();
