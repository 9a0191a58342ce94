#include "platform/crypto/crypt_seam.h"

#include <atomic>
#include <cstddef>

#include "platform/crypto/crypt_internal.h"

namespace {

std::atomic<unsigned> g_failures[static_cast<size_t>(crypt_seam::Call::Count)];
std::atomic<crypt_seam::DrawHook> g_drawHook{nullptr};

}  // namespace

void crypt_seam::SetFailure(Call which, unsigned code) {
    // Relaxed order is enough, as a code publishes no other data.
    g_failures[static_cast<size_t>(which)].store(code, std::memory_order_relaxed);
}

void crypt_seam::ClearFailures() {
    for (auto& f : g_failures) {
        f.store(0, std::memory_order_relaxed);
    }
}

void crypt_seam::SetDrawHook(DrawHook hook) {
    g_drawHook.store(hook);
}

void crypt_detail::RunDrawHook() {
    if (crypt_seam::DrawHook hook = g_drawHook.load(std::memory_order_relaxed)) {
        hook();
    }
}

unsigned crypt_detail::Failure(crypt_seam::Call which) {
    return g_failures[static_cast<size_t>(which)].load(std::memory_order_relaxed);
}
