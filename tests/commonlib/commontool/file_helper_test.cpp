/*
 * Checks the FileHelper calls that read a whole file, join the files of a directory that share a
 * suffix, and find the directory of the process or of a loaded module. Most tests build their
 * input in a ScratchDir; the short read and the path tests use real system files. The caller owns
 * each block it is handed, so a Block frees it at the end of its scope, and the leak checks
 * compare live counts taken before and after that scope.
 */
#include "zel/file_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os_adapter/drem_os.h"
#include "support/scratch_dir.h"
#include "zel/trace.h"

namespace {

// A block handed out by FileHelper, released with the adapter's free.
struct Block {
    char* data = nullptr;
    int size = 0;
    // A Block is the sole owner of its data and frees it here, so it is passed by reference, as
    // Pieces does; a copy would free the same data twice.
    ~Block() { DREM_FREE(data); }
    // Goes by size and not by a terminator, because file content may hold zero bytes.
    std::string str() const { return std::string(data, static_cast<size_t>(size)); }
};

std::string Filled(char c, size_t n) {
    return std::string(n, c);
}

TEST(FileHelperRead, WholeFileIsReturned) {
    ScratchDir dir;
    std::string bytes = Filled('x', 70000);
    // A zero first byte would cut the content to nothing if it were handled as a C string, and
    // 70000 bytes do not fit a 16-bit size.
    bytes[0] = '\0';
    bytes[69999] = '\xff';
    std::string path = dir.write("data.bin", bytes);
    const size_t liveBefore = DREM_MemLiveBlocks();
    {
        Block b;
        ASSERT_EQ(FileHelper::ReadFile(path.data(), &b.data, &b.size), 0u);
        EXPECT_EQ(b.size, 70000);
        EXPECT_EQ(b.str(), bytes);
    }
    EXPECT_EQ(DREM_MemLiveBlocks(), liveBefore);
}

// sysfs reports 4096 bytes for a file that holds a few: a real short read.
// The size handed back must count the bytes read, not the size reported.
TEST(FileHelperRead, ShortReadReportsTheBytesRead) {
    char path[] = "/sys/class/net/lo/mtu";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    // Read through a stream up to its end, so the expected length does not depend on the size the
    // system reports.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(content.empty());
    uint32_t reported = 0;
    ASSERT_EQ(DREM_GetFileSize(path, &reported), 0u);
    ASSERT_GT(reported, content.size()) << "the file no longer gives a short read";

    Block b;
    ASSERT_EQ(FileHelper::ReadFile(path, &b.data, &b.size), 0u);
    EXPECT_EQ(b.size, static_cast<int>(content.size()));
    EXPECT_EQ(b.str(), content);
}

TEST(FileHelperRead, FailuresLeaveNoBlock) {
    ScratchDir dir;
    std::string empty = dir.write("empty", "");
    std::string missing = dir.file("missing");
    std::string directory = dir.path().string();
    std::string blank;
    const size_t liveBefore = DREM_MemLiveBlocks();
    struct Case {
        const char* name;
        char* path;
    } cases[] = {
        {"empty file", empty.data()}, {"missing", missing.data()}, {"directory", directory.data()},
        {"empty path", blank.data()}, {"null path", nullptr},
    };
    // An empty file counts as a failure just like a missing one. The live count after the loop
    // shows that no case kept a block.
    for (const Case& c : cases) {
        char* buf = nullptr;
        int size = -1;
        EXPECT_EQ(FileHelper::ReadFile(c.path, &buf, &size), 1u) << c.name;
        EXPECT_EQ(buf, nullptr) << c.name;
    }
    char* buf = nullptr;
    EXPECT_EQ(FileHelper::ReadFile(empty.data(), &buf, nullptr), 1u);
    EXPECT_EQ(DREM_MemLiveBlocks(), liveBefore);
}

TEST(FileHelperRead, FailuresAreTraced) {
    ScratchDir dir;
    // Sends the trace into the scratch directory, so the log read below holds only what this test
    // caused to be written there.
    ASSERT_EQ(zel_commlib_set_log_params(3, 1024, 0, dir.path().c_str()), 0);
    std::string empty = dir.write("empty", "");
    char* buf = nullptr;
    int size = 0;
    EXPECT_EQ(FileHelper::ReadFile(empty.data(), &buf, &size), 1u);
    EXPECT_EQ(FileHelper::ReadFile(nullptr, &buf, &size), 1u);
    EXPECT_EQ(FileHelper::ReadFileBySuffix(nullptr, ".pem", &buf, &size), 1u);
    // Logging is ended before the file is read, so the checks see the finished log.
    zel_commlib_log_stop();
    const std::string log = ScratchDir::read(dir.file("zel_commlib.txt"));
    EXPECT_NE(log.find("uiFileSize:[0] is invalid!"), std::string::npos) << log;
    EXPECT_NE(log.find("filePath is empty"), std::string::npos) << log;
    EXPECT_NE(log.find("FileHelper::ReadFileBySuffix"), std::string::npos) << log;
    EXPECT_NE(log.find("para err"), std::string::npos) << log;
}

// The pieces of a concatenation, each file filled with its own byte.
std::vector<std::string> Pieces(const Block& b, size_t pieceSize) {
    std::vector<std::string> out;
    // The last piece may be shorter: 13000 bytes in pieces of 6000 give 6000, 6000 and 1000.
    for (size_t off = 0; off < static_cast<size_t>(b.size); off += pieceSize) {
        out.push_back(std::string(b.data + off, std::min(pieceSize, static_cast<size_t>(b.size) - off)));
    }
    return out;
}

TEST(FileHelperSuffix, NothingMatchingGivesAnEmptyBlock) {
    ScratchDir dir;
    dir.write("a.txt", "text");
    Block b;
    b.size = -1;
    // No match is a success with size 0 and a block that still has to be freed, unlike a directory
    // that cannot be opened, which returns 1.
    ASSERT_EQ(FileHelper::ReadFileBySuffix(dir.path().c_str(), ".pem", &b.data, &b.size), 0u);
    EXPECT_EQ(b.size, 0);
    ASSERT_NE(b.data, nullptr);
}

TEST(FileHelperSuffix, MatchingIgnoresCaseAndKeepsTheNamesOwnCase) {
    ScratchDir dir;
    dir.write("a.pem", "lower");
    dir.write("B.PEM", "upper");
    dir.write("c.Pem.bak", "no");
    dir.write("dpem", "no");
    // Two names match, 5 + 5 = 10 bytes. "c.Pem.bak" has the suffix only in its middle and "dpem"
    // lacks the dot. "B.PEM" must be opened under its own spelling, since a lower-case path names
    // no file on a case-sensitive system. Directory order is not fixed, so both orders are
    // accepted.
    for (const char* suffix : {".pem", ".PEM"}) {
        Block b;
        ASSERT_EQ(FileHelper::ReadFileBySuffix(dir.path().c_str(), suffix, &b.data, &b.size), 0u) << suffix;
        std::string got = b.str();
        EXPECT_EQ(got.size(), 10u) << suffix;
        EXPECT_TRUE(got == "lowerupper" || got == "upperlower") << got;
    }
}

TEST(FileHelperSuffix, LargeFilesGrowTheBlock) {
    ScratchDir dir;
    dir.write("1.crt", Filled('1', 6000));
    dir.write("2.crt", Filled('2', 6000));
    dir.write("3.crt", Filled('3', 6000));
    const size_t liveBefore = DREM_MemLiveBlocks();
    {
        Block b;
        ASSERT_EQ(FileHelper::ReadFileBySuffix(dir.path().c_str(), ".crt", &b.data, &b.size), 0u);
        EXPECT_EQ(b.size, 18000);
        std::vector<std::string> pieces = Pieces(b, 6000);
        // Sorted because the order of directory entries is not fixed. As each file has its own
        // byte, a piece that mixed two files or lost data would not match.
        std::sort(pieces.begin(), pieces.end());
        EXPECT_EQ(pieces, (std::vector<std::string>{Filled('1', 6000), Filled('2', 6000), Filled('3', 6000)}));
        // Just the final block may be live: any smaller one used on the way to 18000 bytes must
        // have been released.
        EXPECT_EQ(DREM_MemLiveBlocks(), liveBefore + 1);
    }
    EXPECT_EQ(DREM_MemLiveBlocks(), liveBefore);
}

TEST(FileHelperSuffix, UnreadableEntriesAreSkipped) {
    ScratchDir dir;
    dir.write("good.pem", "good");
    dir.write("empty.pem", "");
    // A directory whose name matches the suffix; like the empty file, it is passed over without
    // failing the whole call.
    std::filesystem::create_directory(dir.path() / "sub.pem");
    // With a trailing separator, none is added.
    const std::string withSlash = dir.path().string() + "/";
    Block b;
    ASSERT_EQ(FileHelper::ReadFileBySuffix(withSlash.c_str(), ".pem", &b.data, &b.size), 0u);
    EXPECT_EQ(b.str(), "good");
}

// An entry whose full path does not fit is skipped: the failed copies must
// not leave a path that names some other file.
TEST(FileHelperSuffix, PathTooLongSkipsTheEntry) {
    ScratchDir dir;
    std::filesystem::path deep = dir.path();
    // Each round adds a separator and 60 characters, so the path stops growing soon after 400.
    // With the 154-character name and its separator the full path has at least 555, while "ok.pem"
    // adds only 7. Each single name stays within the file system's limit, so the files themselves
    // can be created.
    while (deep.string().size() < 400) {
        deep /= std::string(60, 'd');
    }
    std::filesystem::create_directories(deep);
    const std::string longName = std::string(150, 'n') + ".pem";
    {
        std::ofstream(deep / longName) << "too long";
        std::ofstream(deep / "ok.pem") << "fits";
    }
    // The same name where a wrongly built path could land.
    dir.write(longName, "wrong file");
    Block b;
    ASSERT_EQ(FileHelper::ReadFileBySuffix(deep.c_str(), ".pem", &b.data, &b.size), 0u);
    EXPECT_EQ(b.str(), "fits");
}

TEST(FileHelperSuffix, RefusedArguments) {
    ScratchDir dir;
    char* buf = nullptr;
    int len = 0;
    EXPECT_EQ(FileHelper::ReadFileBySuffix(nullptr, ".pem", &buf, &len), 1u);
    EXPECT_EQ(FileHelper::ReadFileBySuffix("", ".pem", &buf, &len), 1u);
    EXPECT_EQ(FileHelper::ReadFileBySuffix(dir.file("absent").c_str(), ".pem", &buf, &len), 1u);
    EXPECT_EQ(FileHelper::ReadFileBySuffix(dir.path().c_str(), nullptr, &buf, &len), 1u);
    EXPECT_EQ(buf, nullptr);
}

TEST(FileHelperPath, ProcessPathIsTheExecutablesDirectory) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(FileHelper::GetCurrentProcessPath(), exe.parent_path().string());
    // An empty name and a module that is not loaded both fall back to the directory of the
    // executable.
    EXPECT_EQ(FileHelper::GetModulePath(L""), exe.parent_path().string());
    EXPECT_EQ(FileHelper::GetModulePath(L"libnot-loaded-here.so"), exe.parent_path().string());
}

TEST(FileHelperPath, LoadedModuleGivesItsOwnDirectory) {
    const std::string dirOfLib = FileHelper::GetModulePath(L"libstdc++.so.6");
    // Must hold before back() is called, which is undefined on an empty string.
    ASSERT_FALSE(dirOfLib.empty());
    EXPECT_NE(dirOfLib.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dirOfLib) / "libstdc++.so.6")) << dirOfLib;
    // Tells the module's own directory from the fallback that an unloaded name would give.
    EXPECT_NE(dirOfLib, FileHelper::GetCurrentProcessPath());
}

TEST(FileHelperClass, AssignmentsReturnTheObject) {
    FileHelper a;
    FileHelper b;
    // Comparing addresses shows that assignment returns the object itself and not a copy, here
    // from a named object and next from a temporary.
    EXPECT_EQ(&(a = b), &a);
    EXPECT_EQ(&(a = FileHelper()), &a);
}

}  // namespace
