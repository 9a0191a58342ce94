// The lock of the network code's shared registries: a recursive mutex over
// the OS adapter, and its scoped lock. A mutex whose block could not be had
// does nothing.
#pragma once

#include "platform/os_adapter/drem_os.h"

class NetToolsMutex {
public:
    NetToolsMutex();
    // Blocks while another thread is still inside a locked section.
    ~NetToolsMutex();
    NetToolsMutex(const NetToolsMutex&) = delete;
    NetToolsMutex& operator=(const NetToolsMutex&) = delete;

    void lock();
    void unlock();

private:
    DREM_Mutex* m_mutex = nullptr;
};

class NetToolsLockGuard {
public:
    explicit NetToolsLockGuard(NetToolsMutex* mutex);
    ~NetToolsLockGuard();
    NetToolsLockGuard(const NetToolsLockGuard&) = delete;
    NetToolsLockGuard& operator=(const NetToolsLockGuard&) = delete;

private:
    NetToolsMutex* m_mutex;
};
