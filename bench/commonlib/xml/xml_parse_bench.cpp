// XML parsing throughput and peak heap use of the zoxml parser against
// libxml2 on the same generated documents of about 1 MB and 50 MB.
//
// Peak memory is counted by wrapping the C allocator of this program, so
// both parsers are measured the same way (allocator granularity included).
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "zel/xml.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers replace the allocator themselves, so the wrappers below are left out of such
// builds and the peak is reported as -1.
#define ZEL_BENCH_COUNT_HEAP 0
#else
#define ZEL_BENCH_COUNT_HEAP 1
#endif

namespace {

std::atomic<long long> g_heapNow{0};
std::atomic<long long> g_heapPeak{0};

// Adds delta to the running total and raises the peak when the total passes it. With a peak of
// 500, a total going from 400 to 700 stores 700, and a later -200 leaves the peak alone. A failed
// exchange reloads peak, so the loop ends once another thread has stored a higher value.
[[maybe_unused]] void Track(long long delta) {
    const long long now = g_heapNow.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

#if ZEL_BENCH_COUNT_HEAP
extern "C" {
// The glibc entry points behind the public names; calling malloc from the wrapper would recurse
// into itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    // Counts the usable size rather than n, because free sees only the pointer and must subtract
    // the same amount.
    if (p != nullptr) Track(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    if (p != nullptr) Track(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void* realloc(void* old, size_t n) {
    // Read before the call, since the old block may be gone afterwards. Growing a block from 24 to
    // 40 usable bytes then tracks +16. A failed call with n above zero keeps the old block, so
    // nothing is tracked.
    const long long before = old != nullptr ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p != nullptr)
        Track(static_cast<long long>(malloc_usable_size(p)) - before);
    else if (n == 0)
        Track(-before);
    return p;
}
void free(void* p) {
    if (p != nullptr) Track(-static_cast<long long>(malloc_usable_size(p)));
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    void* p = __libc_memalign(align, n);
    if (p != nullptr) Track(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void* aligned_alloc(size_t align, size_t n) {
    // The memalign wrapper does the tracking, so the block is counted once.
    return memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    void* p = memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

// A catalogue of items with attributes, text and nested lists.
const std::string& Document(int megabytes) {
    // Each size is generated once and kept. Map nodes do not move, so a returned reference stays
    // valid when another size is added.
    static std::map<int, std::string> docs;
    std::string& doc = docs[megabytes];
    if (doc.empty()) {
        // Megabytes become bytes, 1 giving 1048576. The loop ends after the item that crosses the
        // target, so the document runs slightly over.
        const size_t target = static_cast<size_t>(megabytes) << 20;
        doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n<catalog>\n";
        for (int i = 0; doc.size() < target; ++i) {
            const std::string n = std::to_string(i);
            doc += "  <item id=\"" + n + "\" kind='book'>\n    <title>Title number " + n +
                   " &amp; more</title>\n    <author>Author " + n + "</author>\n    <price currency=\"EUR\">" +
                   std::to_string(i % 100) + ".99</price>\n    <tags><tag>t" + std::to_string(i % 7) +
                   "</tag><tag>shelf-" + std::to_string(i % 13) + "</tag></tags>\n  </item>\n";
        }
        doc += "</catalog>\n";
    }
    return doc;
}

template <typename Parse, typename Free>
void Run(benchmark::State& state, Parse parse, Free release) {
    const std::string& doc = Document(static_cast<int>(state.range(0)));
    long long peak = 0;
    for (auto _ : state) {
        // The peak restarts from what is already allocated, document included, so the difference
        // is what the parse itself added. A base of 60 MB and a peak of 260 MB give 200 MB.
        const long long base = g_heapNow.load();
        g_heapPeak.store(base);
        auto* tree = parse(doc);
        if (tree == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        peak = std::max(peak, g_heapPeak.load() - base);
        // Freeing the tree and trimming the heap stay out of the measured time.
        state.PauseTiming();
        release(tree);
        // Every parse starts from a consolidated heap, so neither parser
        // pays for the free lists the other left behind.
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
    state.counters["peak_heap_MB"] = ZEL_BENCH_COUNT_HEAP ? static_cast<double>(peak) / (1 << 20) : -1;
}

void BM_ZoxmlParse(benchmark::State& state) {
    Run(
        state, [](const std::string& doc) { return zoxmlParseBuffer(doc.c_str()); }, &zoxmlNode_free);
}

void BM_ZoxmlParseNoCopy(benchmark::State& state) {
    // The cast passes the cached document itself, and later iterations parse the same buffer, so
    // its text must still be intact after a parse.
    Run(
        state, [](const std::string& doc) { return zoxmlParseBufferWithNoCopy(const_cast<char*>(doc.c_str())); },
        &zoxmlNode_free);
}

void BM_Libxml2Parse(benchmark::State& state) {
    Run(
        state,
        [](const std::string& doc) {
            // XML_PARSE_HUGE lifts the built-in size limits of libxml2, and the size fits an int
            // at the 50 MB used here.
            return xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_HUGE);
        },
        &xmlFreeDoc);
}

BENCHMARK(BM_ZoxmlParse)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoxmlParseNoCopy)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Parse)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
