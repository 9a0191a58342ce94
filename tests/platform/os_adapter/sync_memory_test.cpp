// Recursive mutex and tagged memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os_adapter/drem_os.h"

namespace {

// The owner locks twice, so the mutex must stay held through the first unlock and be free only
// after the second.
TEST(DremOsMutex, OwnerMayRelockAndOthersWaitForTheLastUnlock) {
    DREM_Mutex m;
    ASSERT_EQ(DREM_MutexInitRecursive(&m, 0), 0U);
    ASSERT_EQ(DREM_MutexLock(&m), 0U);
    ASSERT_EQ(DREM_MutexLock(&m), 0U);

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        DREM_MutexLock(&m);
        acquired = true;
        DREM_MutexUnLock(&m);
    });
    ASSERT_EQ(DREM_MutexUnLock(&m), 0U);
    // Gives the other thread time to get in if the mutex were wrongly free. If that thread is slow
    // to start, the check below still passes, so this wait can't cause a false failure.
    DREM_SleepMs(50);
    EXPECT_FALSE(acquired.load()) << "one unlock of two released the mutex";
    ASSERT_EQ(DREM_MutexUnLock(&m), 0U);
    // The thread has to be finished before the mutex is destroyed, and the join also makes the
    // last check certain.
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(DREM_MutexDestroy(&m), 0U);
}

TEST(DremOsMutex, NestedLocksFromManyThreadsExclude) {
    // In a block from the general allocator, as the network utilities use it.
    auto* block = static_cast<DREM_Mutex*>(std::malloc(72));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(DREM_MutexInitRecursive(block, 0), 0U);
    // A plain long on purpose: if two threads were ever inside together, additions could be lost
    // and the total would miss 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                DREM_MutexLock(block);
                DREM_MutexLock(block);
                ++counter;
                // After this first unlock the thread still holds the mutex once; only the next one
                // lets others in.
                DREM_MutexUnLock(block);
                DREM_MutexUnLock(block);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    DREM_MutexDestroy(block);
    std::free(block);
}

TEST(DremOsMutex, NullIsRefused) {
    EXPECT_NE(DREM_MutexInitRecursive(nullptr, 0), 0U);
    EXPECT_NE(DREM_MutexLock(nullptr), 0U);
    EXPECT_NE(DREM_MutexUnLock(nullptr), 0U);
    EXPECT_NE(DREM_MutexDestroy(nullptr), 0U);
}

TEST(DremOsMemory, LiveBlocksAndBytesFollowEveryAllocation) {
    // The counters cover the whole process, so the test compares with these starting values and
    // not with 0.
    const size_t blocks = DREM_MemLiveBlocks();
    const size_t bytes = DREM_MemLiveBytes();
    void* a = DREM_MemMallocD(100, __LINE__, __FILE__);
    void* b = DREM_MemMallocS(28, 0, __LINE__, __FILE__);
    char* c = DREM_StrDup("hello", __LINE__, __FILE__);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_STREQ(c, "hello");
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks + 3);
    // Requested sizes are counted, without any overhead: 100 + 28 + 6 for "hello" with its
    // terminator = 134. Freeing the first block leaves 34.
    EXPECT_EQ(DREM_MemLiveBytes(), bytes + 134);

    DREM_MemFreeD(a, __LINE__, __FILE__);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks + 2);
    EXPECT_EQ(DREM_MemLiveBytes(), bytes + 34);
    // Takes the address of the pointer so that it can clear it, which makes a repeated call
    // harmless.
    DREM_MemFreeSetNullD(&b, __LINE__, __FILE__);
    EXPECT_EQ(b, nullptr);
    DREM_MemFreeSetNullD(&b, __LINE__, __FILE__);  // already NULL: nothing happens
    DREM_FREE(c);
    DREM_MemFreeD(nullptr, __LINE__, __FILE__);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
    EXPECT_EQ(DREM_MemLiveBytes(), bytes);
}

TEST(DremOsMemory, ZeroFilledAndAlignedBlocks) {
    // Dirty a block and free it, so the next one of that size is likely reused.
    void* dirty = DREM_MALLOC(4096);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, 4096);
    DREM_FREE(dirty);
    auto* z = static_cast<unsigned char*>(DREM_MALLOC_ZERO(4096));
    ASSERT_NE(z, nullptr);
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0) << i;
    // Any bookkeeping kept in front of a block must not shift it off the alignment that malloc
    // guarantees.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % alignof(std::max_align_t), 0U);
    DREM_FREE(z);
}

TEST(DremOsMemory, ImpossibleSizeGivesNullAndCountsNothing) {
    const size_t blocks = DREM_MemLiveBlocks();
    // Adding bookkeeping to such a size could wrap around: SIZE_MAX - 8 plus 16 is 7, a tiny
    // request that would succeed. The overflow has to be caught before the allocation.
    EXPECT_EQ(DREM_MemMallocD(SIZE_MAX - 8, __LINE__, __FILE__), nullptr);
    EXPECT_EQ(DREM_MemMallocS(SIZE_MAX, 0, __LINE__, __FILE__), nullptr);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
    EXPECT_EQ(DREM_StrDup(nullptr, __LINE__, __FILE__), nullptr);
}

TEST(DremOsMemory, CountsStayExactUnderConcurrentUse) {
    const size_t blocks = DREM_MemLiveBlocks();
    const size_t bytes = DREM_MemLiveBytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // Sizes run from 0 to 63, so zero-byte requests are part of the mix and have to
            // balance as well.
            for (int i = 0; i < 5000; ++i) DREM_FREE(DREM_MALLOC(static_cast<size_t>(i % 64)));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
    EXPECT_EQ(DREM_MemLiveBytes(), bytes);
}

}  // namespace
