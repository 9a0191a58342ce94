/*
 * Wraps a heap-allocated recursive OS mutex, with a null pointer standing for one that could not
 * be set up.
 */
#include "commonlib/nettools/net_tools_mutex.h"

#include <new>

NetToolsMutex::NetToolsMutex() {
    auto* block = new (std::nothrow) DREM_Mutex;
    if (block == nullptr) {
        return;
    }
    if (DREM_MutexInitRecursive(block, 0) != 0) {
        delete block;
        return;
    }
    // Stored only after initialization succeeded, so a non-null pointer can be locked and must be
    // destroyed.
    m_mutex = block;
}

NetToolsMutex::~NetToolsMutex() {
    if (m_mutex == nullptr) {
        return;
    }
    DREM_MutexLock(m_mutex);
    DREM_MutexUnLock(m_mutex);
    DREM_MutexDestroy(m_mutex);
    delete m_mutex;
    m_mutex = nullptr;
}

void NetToolsMutex::lock() {
    if (m_mutex != nullptr) {
        DREM_MutexLock(m_mutex);
    }
}

void NetToolsMutex::unlock() {
    if (m_mutex != nullptr) {
        DREM_MutexUnLock(m_mutex);
    }
}

// The guard does not own the mutex, which must outlive it; a null mutex is accepted.
NetToolsLockGuard::NetToolsLockGuard(NetToolsMutex* mutex) : m_mutex(mutex) {
    if (m_mutex != nullptr) {
        m_mutex->lock();
    }
}

NetToolsLockGuard::~NetToolsLockGuard() {
    if (m_mutex != nullptr) {
        m_mutex->unlock();
    }
}
