// Reader-writer lock that lets a waiting writer in before new readers. With
// steady readers on many threads (random draws, for one) a reader-first
// lock, which std::shared_mutex is on glibc, would keep a writer waiting
// for ever. Meets SharedMutex, so std::shared_lock and std::unique_lock
// take it.
#pragma once

#include <pthread.h>

namespace drem_util {

class WriterFirstRwLock {
public:
    WriterFirstRwLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~WriterFirstRwLock() { pthread_rwlock_destroy(&lock_); }
    WriterFirstRwLock(const WriterFirstRwLock&) = delete;
    WriterFirstRwLock& operator=(const WriterFirstRwLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace drem_util
