// The module table that every module-log line reads without a lock; built
// also with the thread sanitizer.
#include "commonlib/log/module_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Log = ModuleTable::Log;

TEST(ModuleTable, SetClearAndLevelFollowTheRegisteredHandle) {
    ModuleTable table;
    EXPECT_EQ(table.Find("a").handle, -1);
    EXPECT_EQ(table.Set("a", Log{5, 2}).handle, -1);
    EXPECT_EQ(table.Find("a").handle, 5);
    EXPECT_EQ(table.Find("a").level, 2U);
    EXPECT_EQ(table.Find("A").handle, -1) << "names are exact";
    EXPECT_EQ(table.Find("ab").handle, -1);

    const Log replaced = table.Set("a", Log{9, 3});
    EXPECT_EQ(replaced.handle, 5);
    EXPECT_EQ(replaced.level, 2U);

    table.SetLevel("a", 5, 0);  // the old handle: no longer the module's
    EXPECT_EQ(table.Find("a").level, 3U);
    table.SetLevel("a", 9, 1);
    EXPECT_EQ(table.Find("a").level, 1U);

    EXPECT_EQ(table.Clear("a").handle, 9);
    EXPECT_EQ(table.Find("a").handle, -1);
    EXPECT_EQ(table.Clear("a").handle, -1);
    EXPECT_EQ(table.Clear("never").handle, -1);
    table.SetLevel("a", -1, 3);  // a cleared module stays cleared
    EXPECT_EQ(table.Find("a").handle, -1);

    EXPECT_EQ(table.Set("a", Log{11, 0}).handle, -1);
    EXPECT_EQ(table.Find("a").handle, 11);
    table.ClearAll();
    EXPECT_EQ(table.Find("a").handle, -1);
}

// Enough modules for the index to be replaced several times; every one
// keeps its own handle.
TEST(ModuleTable, ManyModulesKeepTheirOwnLogs) {
    ModuleTable table;
    constexpr int kModules = 3000;
    for (int i = 0; i < kModules; ++i) {
        table.Set("module-" + std::to_string(i), Log{i, static_cast<uint32_t>(i % 4)});
    }
    for (int i = 0; i < kModules; ++i) {
        const Log log = table.Find("module-" + std::to_string(i));
        ASSERT_EQ(log.handle, i);
        ASSERT_EQ(log.level, static_cast<uint32_t>(i % 4));
    }
    EXPECT_EQ(table.Find("module-" + std::to_string(kModules)).handle, -1);
}

// Readers look modules up while one writer adds modules (replacing the
// index) and flips a handle with its level: a reader sees either state of
// a module, never a handle with another handle's level.
TEST(ModuleTable, ReadersDuringGrowthSeeWholeStates) {
    ModuleTable table;
    table.Set("fixed", Log{1, 1});
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::vector<std::thread> readers;
    std::atomic<long> mismatches{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const Log fixed = table.Find("fixed");
                if (!((fixed.handle == 1 && fixed.level == 1) || (fixed.handle == 2 && fixed.level == 3))) {
                    ++mismatches;
                }
                const int upTo = added.load();
                for (int i = 0; i < upTo; i += 97) {
                    if (table.Find("m" + std::to_string(i)).handle != 100 + i) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        table.Set("m" + std::to_string(i), Log{100 + i, 0});
        added.store(i + 1);
        table.Set("fixed", i % 2 == 0 ? Log{2, 3} : Log{1, 1});
    }
    stop.store(true);
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
