/*
 * Passes formatted lines to the host's hook, held in one atomic pointer; loading it once per line
 * keeps a concurrent change from making it null between test and call.
 */
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "commonlib/encrypt/encrypt_log.h"
#include "zel/crypto_random.h"

namespace {

std::atomic<QEB_ENCRYPT_LogFunc> g_logHook{nullptr};

}  // namespace

QEB_ENCRYPT_LogFunc QEB_ENCRYPT_RegisterLogFunc(QEB_ENCRYPT_LogFunc func) {
    g_logHook.store(func);
    return func;
}

int encrypt_log(const char* fmt, ...) {
    QEB_ENCRYPT_LogFunc hook = g_logHook.load();
    if (hook == nullptr) {
        return 0;
    }
    char line[512] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return hook(line);
}
