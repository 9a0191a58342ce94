#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "zel/qix.h"

namespace {

qix_fdset filled(unsigned count) {
    qix_fdset set;
    std::memset(&set, 0xA5, sizeof set);
    qix_fd_zero(&set);
    for (unsigned i = 0; i < count; ++i) {
        qix_fd_set(static_cast<int>(100 + i), &set);
    }
    return set;
}

TEST(QixFdSetTest, HasTheWinsockLayoutOfSixtyFourHandles) {
    EXPECT_EQ(QIX_FD_SETSIZE, 64);
    EXPECT_EQ(offsetof(qix_fdset, fd_count), 0U);
    EXPECT_EQ(offsetof(qix_fdset, fd_array), 4U);
    EXPECT_EQ(sizeof(qix_fdset), 4U + 64U * sizeof(int));
}

TEST(QixFdSetTest, AddsEachHandleOnceInOrder) {
    qix_fdset set = filled(0);
    EXPECT_EQ(set.fd_count, 0U);
    for (int fd : {7, 3, 7, 9000, 3}) {
        qix_fd_set(fd, &set);
    }
    ASSERT_EQ(set.fd_count, 3U);
    EXPECT_EQ(set.fd_array[0], 7);
    EXPECT_EQ(set.fd_array[1], 3);
    EXPECT_EQ(set.fd_array[2], 9000);
    EXPECT_EQ(qix_fd_isset(9000, &set), 1);
    EXPECT_EQ(qix_fd_isset(8, &set), 0);
}

TEST(QixFdSetTest, AFullSetIsLeftUnchanged) {
    qix_fdset set = filled(QIX_FD_SETSIZE);
    ASSERT_EQ(set.fd_count, 64U);
    const qix_fdset before = set;
    qix_fd_set(5000, &set);
    EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);
    EXPECT_EQ(qix_fd_isset(5000, &set), 0);
    EXPECT_EQ(qix_fd_isset(100 + 63, &set), 1);
}

TEST(QixFdSetTest, OneBelowFullTakesTheLastHandle) {
    qix_fdset set = filled(QIX_FD_SETSIZE - 1);
    qix_fd_set(5000, &set);
    EXPECT_EQ(set.fd_count, 64U);
    EXPECT_EQ(set.fd_array[63], 5000);
}

// A host's set with a count past the array is read only as far as the array
// goes (the address sanitizer build would catch an overread).
TEST(QixFdSetTest, ACountPastTheArrayReadsNoFurther) {
    qix_fdset set = filled(QIX_FD_SETSIZE);
    set.fd_count = 0xFFFFFFFFU;
    EXPECT_EQ(qix_fd_isset(100, &set), 1);
    EXPECT_EQ(qix_fd_isset(5000, &set), 0);
    qix_fd_set(5000, &set);
    EXPECT_EQ(set.fd_count, 0xFFFFFFFFU);
    EXPECT_EQ(qix_fd_isset(5000, &set), 0);
}

TEST(QixFdSetTest, ZeroEmptiesTheSet) {
    qix_fdset set = filled(10);
    qix_fd_zero(&set);
    EXPECT_EQ(set.fd_count, 0U);
    EXPECT_EQ(qix_fd_isset(100, &set), 0);
}

TEST(QixFdSetTest, NullSetsDoNothing) {
    qix_fd_zero(nullptr);
    qix_fd_set(3, nullptr);
    EXPECT_EQ(qix_fd_isset(3, nullptr), 0);
}

}  // namespace
