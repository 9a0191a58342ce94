// Cost of one module-log line: DoLog with check levels 0, 1 and 2, with 10,
// 1,000 and 100,000 registered words, for lines of 100 B, 1 KB and 16 KB on
// 1 and 8 threads, of the same line made by a format, and of a line above
// the log's print level; beside it a
// plain spdlog file logger writing the same lines (flushed per line, as the
// module logs are). The word filter alone is measured against a naive
// find-and-replace of every registered word.
#include "commonlib/log/sensitive_word_filter.h"
#include "support/scratch_dir.h"
#include "zel/log.h"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWordCounts[] = {10, 1000, 100000};
constexpr int kLineSizes[] = {100, 1024, 16384};

std::string Word(int i) {
    return "user" + std::to_string((static_cast<long long>(i) * 7919) % 1000003) + "x";
}

// The registered words and their masks, as the filter holds them. The
// filter only grows, so the benchmarks run in order of word count.
std::map<std::string, std::string>& Registered() {
    static std::map<std::string, std::string> words;
    return words;
}

void RegisterWords(int count) {
    auto& words = Registered();
    for (int i = static_cast<int>(words.size()); i < count; ++i) {
        const std::string w = Word(i);
        AddSensitiveWord(w.c_str(), static_cast<tagLogRegulation>(i % 15));
        words.emplace(w, SensitiveWordFilter::MaskByRegulation(w, static_cast<tagLogRegulation>(i % 15)));
    }
}

// A line of about size bytes with a registered word every 64 bytes or so.
std::string Line(int size, int words) {
    static const char* const kFiller[] = {"connect ", "to ", "server ", "ok ", "retry ", "media ", "channel ", "sent "};
    std::string line;
    for (int i = 0; static_cast<int>(line.size()) < size; ++i) {
        if (i % 8 == 7) {
            line += Word((i * 31) % words) + " ";
        } else {
            line += kFiller[i % 8];
        }
    }
    line.resize(static_cast<size_t>(size));
    return line;
}

std::atomic<long> g_dots{0};
void CountDot(const char*, const char*) {
    g_dots.fetch_add(1, std::memory_order_relaxed);
}

struct LogDir {
    ScratchDir dir;
    std::string path = dir.file("bench.log");
};

LogDir& Dir() {
    static LogDir dir;
    return dir;
}

void BM_DoLog(benchmark::State& state) {
    const int check = static_cast<int>(state.range(0));
    const int words = static_cast<int>(state.range(1));
    const int size = static_cast<int>(state.range(2));
    static const char* const kModule = "bench";
    if (state.thread_index() == 0) {
        RegisterWords(words);
        SetDotdataFuncCallback(&CountDot);
        InitLog(kModule, Dir().path.data(), 10240, 2, LOGGER_LEVEL_DEBUG);
    }
    const std::string line = Line(size, words);
    for (auto _ : state) {
        DoLog(kModule, LOGGER_LEVEL_INFO, static_cast<tagCheckLevel>(check), "Bench::Line", "bench.cpp", 1, "%s",
              line.c_str());
    }
    state.SetBytesProcessed(state.iterations() * size);
    if (state.thread_index() == 0) {
        UnInitLog(kModule);
    }
}

// The same written line through a format that the C library has to work
// through ("%.*s" makes exactly the text of the "%s" line): what a host pays
// when its line is not already one text.
void BM_DoLogFormatted(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    static const char* const kModule = "bench-formatted";
    if (state.thread_index() == 0) {
        InitLog(kModule, Dir().path.data(), 10240, 2, LOGGER_LEVEL_DEBUG);
    }
    const std::string line = Line(size, 10);
    for (auto _ : state) {
        DoLog(kModule, LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Bench::Line", "bench.cpp", 1, "%.*s", size, line.c_str());
    }
    state.SetBytesProcessed(state.iterations() * size);
    if (state.thread_index() == 0) {
        UnInitLog(kModule);
    }
}

// A debug line to a log that keeps info and above: what a host pays for the
// detail it leaves in its code.
void BM_DoLogFilteredByLevel(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    static const char* const kModule = "bench-filtered";
    if (state.thread_index() == 0) {
        InitLog(kModule, Dir().path.data(), 10240, 2, LOGGER_LEVEL_INFO);
    }
    const std::string line = Line(size, 10);
    for (auto _ : state) {
        DoLog(kModule, LOGGER_LEVEL_DEBUG, CHECK_LEVEL_FILTER, "Bench::Line", "bench.cpp", 1, "%s", line.c_str());
    }
    if (state.thread_index() == 0) {
        UnInitLog(kModule);
    }
}

void BM_PlainSpdlog(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(Dir().dir.file("plain.log"), 10240 * 1024, 2);
        logger = std::make_shared<spdlog::logger>("plain", sink);
        logger->flush_on(spdlog::level::trace);
    }
    const std::string line = Line(size, 10);
    for (auto _ : state) {
        logger->info("[2] Bench::Line(bench.cpp:1) {}", line);
    }
    state.SetBytesProcessed(state.iterations() * size);
    if (state.thread_index() == 0) {
        logger.reset();
    }
}

void BM_FilterText(benchmark::State& state) {
    const int words = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    RegisterWords(words);
    const std::string line = Line(size, words);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SensitiveWordFilter::Instance().FilterText(line));
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Every registered word looked for in turn, each occurrence replaced in
// place.
void BM_NaiveReplace(benchmark::State& state) {
    const int words = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    RegisterWords(words);
    const std::string line = Line(size, words);
    for (auto _ : state) {
        std::string out = line;
        for (const auto& [word, mask] : Registered()) {
            for (size_t pos = out.find(word); pos != std::string::npos; pos = out.find(word, pos + mask.size())) {
                out.replace(pos, word.size(), mask);
            }
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

// Registered by word count, smallest first: the filter keeps every word it
// was given, so a later benchmark cannot go back to fewer.
int main(int argc, char** argv) {
    for (int size : kLineSizes) {
        benchmark::RegisterBenchmark("BM_PlainSpdlog", BM_PlainSpdlog)
            ->ArgName("bytes")
            ->Arg(size)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime();
    }
    for (int size : kLineSizes) {
        benchmark::RegisterBenchmark("BM_DoLogFormatted", BM_DoLogFormatted)
            ->ArgName("bytes")
            ->Arg(size)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime();
    }
    for (int size : kLineSizes) {
        benchmark::RegisterBenchmark("BM_DoLogFilteredByLevel", BM_DoLogFilteredByLevel)
            ->ArgName("bytes")
            ->Arg(size)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime();
    }
    for (int words : kWordCounts) {
        for (int size : kLineSizes) {
            benchmark::RegisterBenchmark("BM_FilterText", BM_FilterText)
                ->ArgNames({"words", "bytes"})
                ->Args({words, size});
            benchmark::RegisterBenchmark("BM_NaiveReplace", BM_NaiveReplace)
                ->ArgNames({"words", "bytes"})
                ->Args({words, size});
        }
        for (int check : {0, 1, 2}) {
            for (int size : kLineSizes) {
                benchmark::RegisterBenchmark("BM_DoLog", BM_DoLog)
                    ->ArgNames({"check", "words", "bytes"})
                    ->Args({check, words, size})
                    ->Threads(1)
                    ->Threads(8)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
