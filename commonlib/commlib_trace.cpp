// The library trace: one process-wide logging-layer handle, read by every
// trace line on any thread and changed only by the three exports below,
// which are serialised among themselves. A stop clears the handle before it
// closes the log; a line that read the old handle just before then reaches
// a closed handle, which the logging layer ignores (handles are never
// reused), so no line ever touches a closed logger.
#include "commonlib/commlib_trace.h"
#include "commonlib/commlib_trace_seam.h"

#include "platform/scriba/scriba.h"
#include "platform/vardex/vardex.h"
#include "zel/trace.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kPathSize = 260;
constexpr size_t kMaxDirLen = 228;
constexpr unsigned int kMaxLevel = 3;
constexpr int kMaxUpdateSizeKB = 10240;
const char* const kFileName = "zel_commlib.txt";

std::atomic<int32_t> g_handle{0};
// The print level the logging layer holds for the handle, set with it: most
// per-packet lines lie above it and are turned away without the layer's
// look-up of the handle.
std::atomic<int> g_level{0};

std::mutex& configMutex() {
    static std::mutex mutex;
    return mutex;
}

// dir + separator (unless dir already ends in it) + the file name; the sum
// of the copies' result codes.
errno_t joinPath(char (&path)[kPathSize], const char* dir, char separator) {
    std::memset(path, 0, sizeof path);
    errno_t rc = strcpy_s(path, sizeof path, dir);
    const size_t len = std::strlen(path);
    if (len == 0 || path[len - 1] != separator) {
        const char sep[2] = {separator, '\0'};
        rc += strcat_s(path, sizeof path, sep);
    }
    rc += strcat_s(path, sizeof path, kFileName);
    return rc;
}

int startLog(unsigned int level, int maxSizeKB, int extraParam, const char* dir) {
    static const char* const kFunc = "CommlibLogStart";
    char path[kPathSize];
    if (joinPath(path, dir, '/') != 0) {
        ZEL_TRACE(0, kFunc, "secure function return error");
    }
    const ScribaLogParam param{path, maxSizeKB, extraParam, level};
    const int32_t handle = Scriba_StartLog(&param);
    if (handle <= 0) {
        return -1;  // the trace stays off rather than holding a handle that writes nowhere
    }
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
    g_handle.store(handle, std::memory_order_release);
    return 0;
}

int updateLog(int32_t handle, unsigned int level, int maxSizeKB, const char* dir) {
    static const char* const kFunc = "CommlibUpdateLogParams";
    const int sizeKB = maxSizeKB <= kMaxUpdateSizeKB ? maxSizeKB : kMaxUpdateSizeKB;
    Scriba_SetPrintLevel(handle, level);
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
    Scriba_SetMaxSizeKB(handle, sizeKB);
    ZEL_TRACE(0, kFunc, "log params is changed to [level:%d, maxsizeKB:%d KB]", static_cast<int>(level), sizeKB);

    // The logging layer takes '\\' as a separator too, so this names the
    // same file as the start step's '/' join.
    char path[kPathSize];
    const errno_t rc = joinPath(path, dir, '\\');
    if (rc != 0) {
        ZEL_TRACE(0, kFunc, "secure function return error:%d", rc);
        return 0;
    }
    Scriba_SetLogPath(handle, path);
    ZEL_TRACE(2, kFunc, "log params is changed to [pathLen:%d]", static_cast<int>(std::strlen(path)));
    return 0;
}

}  // namespace

int CommlibLog(const char* module, int level, const char* func, const char* file, int line, const char* fmt, ...) {
    const int32_t handle = g_handle.load(std::memory_order_acquire);
    // A negative level counts as 0, as in the logging layer, and is never
    // above the print level.
    if (handle != 0 && level > g_level.load(std::memory_order_relaxed)) {
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    const int rc = Scriba_Outputf(handle, module, level, func, file, line, fmt, ap);
    va_end(ap);
    return rc;
}

int32_t CommlibTrace_Handle() {
    return g_handle.load(std::memory_order_acquire);
}

int zel_commlib_set_log_params(unsigned int level, int maxSizeKB, int extraParam, const char* dir) {
    if (dir == nullptr || level > kMaxLevel) {
        return -1;
    }
    const size_t len = strnlen(dir, kMaxDirLen + 1);
    if (len == 0 || len > kMaxDirLen) {
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(configMutex());
        const int32_t handle = g_handle.load(std::memory_order_acquire);
        return handle == 0 ? startLog(level, maxSizeKB, extraParam, dir) : updateLog(handle, level, maxSizeKB, dir);
    } catch (...) {
        return -1;
    }
}

int zel_commlib_log_start(unsigned int level, int maxSizeKB, int extraParam, const char* dir) {
    return zel_commlib_set_log_params(level, maxSizeKB, extraParam, dir);
}

void zel_commlib_log_stop(void) {
    try {
        std::lock_guard<std::mutex> lock(configMutex());
        const int32_t handle = g_handle.load(std::memory_order_acquire);
        if (handle == 0) {
            return;
        }
        ZEL_TRACE(2, "zel_commlib_log_stop", "stop log");
        g_handle.store(0, std::memory_order_release);
        Scriba_CloseLog(handle);
    } catch (...) {
    }
}
