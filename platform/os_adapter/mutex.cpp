// Recursive mutex held in the caller's storage.
#include <mutex>
#include <new>

#include "platform/os_adapter/drem_os.h"

namespace {

// Builds a std::recursive_mutex by placement new inside the caller's DREM_Mutex, so the lock needs
// no heap block. Initialisation must come before any other call, and destruction last, when no
// thread holds the lock. These asserts stop the build if the storage cannot hold the object.
static_assert(sizeof(std::recursive_mutex) <= sizeof(DREM_Mutex::storage), "DREM_Mutex storage too small");
static_assert(alignof(std::recursive_mutex) <= alignof(DREM_Mutex), "DREM_Mutex storage under-aligned");

std::recursive_mutex* Get(DREM_Mutex* m) {
    return std::launder(reinterpret_cast<std::recursive_mutex*>(m->storage));
}

}  // namespace

uint32_t DREM_MutexInitRecursive(DREM_Mutex* m, uint32_t /*flags*/) {
    if (m == nullptr) return DREM_ERR_PARAM;
    ::new (static_cast<void*>(m->storage)) std::recursive_mutex();
    return 0;
}

uint32_t DREM_MutexLock(DREM_Mutex* m) {
    if (m == nullptr) return DREM_ERR_PARAM;
    try {
        Get(m)->lock();
    } catch (...) {
        return DREM_ERR_SYSTEM;  // recursion depth exhausted
    }
    return 0;
}

uint32_t DREM_MutexUnLock(DREM_Mutex* m) {
    if (m == nullptr) return DREM_ERR_PARAM;
    // The calling thread must own the mutex, and each successful lock needs its own unlock.
    Get(m)->unlock();
    return 0;
}

uint32_t DREM_MutexDestroy(DREM_Mutex* m) {
    if (m == nullptr) return DREM_ERR_PARAM;
    Get(m)->~recursive_mutex();
    return 0;
}
