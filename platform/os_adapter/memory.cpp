// Tagged memory: every block carries the size and the allocating line, and
// the live blocks are counted so that tests can check for leaks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_adapter/drem_os.h"

namespace {

constexpr uint32_t kLiveMagic = 0x4D455244;  // "DREM"
constexpr uint32_t kFreedMagic = 0x45455246;

// Keeps the caller's block aligned for any type.
struct alignas(alignof(std::max_align_t)) Header {
    size_t size;
    const char* path;
    int line;
    uint32_t magic;
};

std::atomic<size_t> g_liveBlocks{0};
std::atomic<size_t> g_liveBytes{0};

void* Allocate(size_t size, int line, const char* path, bool zero) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    void* raw = zero ? std::calloc(1, sizeof(Header) + size) : std::malloc(sizeof(Header) + size);
    if (raw == nullptr) return nullptr;
    auto* h = static_cast<Header*>(raw);
    h->size = size;
    h->path = path;
    h->line = line;
    h->magic = kLiveMagic;
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    g_liveBytes.fetch_add(size, std::memory_order_relaxed);
    return h + 1;
}

}  // namespace

void* DREM_MemMallocD(size_t size, int line, const char* path) {
    return Allocate(size, line, path, false);
}

void* DREM_MemMallocS(size_t size, uint32_t /*flags*/, int line, const char* path) {
    return Allocate(size, line, path, true);
}

void DREM_MemFreeD(void* block, int line, const char* path) {
    if (block == nullptr) return;
    Header* h = static_cast<Header*>(block) - 1;
    if (h->magic != kLiveMagic) {
        // Freeing it would corrupt the heap; a leak is the lesser harm.
        std::fprintf(stderr, "DREM_MemFreeD: %p is not a live block (freed at %s:%d)\n", block,
                     path != nullptr ? path : "?", line);
        return;
    }
    h->magic = kFreedMagic;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    g_liveBytes.fetch_sub(h->size, std::memory_order_relaxed);
    std::free(h);
}

void DREM_MemFreeSetNullD(void** block, int line, const char* path) {
    if (block == nullptr) return;
    DREM_MemFreeD(*block, line, path);
    *block = nullptr;
}

char* DREM_StrDup(const char* text, int line, const char* path) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(DREM_MemMallocD(n, line, path));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

size_t DREM_MemLiveBlocks() {
    return g_liveBlocks.load(std::memory_order_relaxed);
}

size_t DREM_MemLiveBytes() {
    return g_liveBytes.load(std::memory_order_relaxed);
}
