#include "zel/archive.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commonlib/zip/zip_feed.h"
#include "support/scratch_dir.h"

namespace {

// A status of -1 means that the pipe could not be opened or the command did not exit normally;
// real exit codes run from 0 to 255.
struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command (arguments already quoted) and collects its stdout.
CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        result.output.append(chunk, got);
    }
    const int rc = pclose(pipe);
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return result;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// Compressible but not trivial text.
std::string LogText(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        s += "2024-01-01 12:00:00 [INFO] line " + std::to_string(i) + " of the log\n";
    }
    s.resize(n);
    return s;
}

std::vector<std::string> ZipNames(const std::string& archive) {
    std::vector<std::string> names;
    const CommandResult r = RunCommand("zipinfo -1 " + Quote(archive));
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) {
            end = r.output.size();
        }
        names.push_back(r.output.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string ZipEntry(const std::string& archive, const std::string& name) {
    return RunCommand("unzip -p " + Quote(archive) + " " + Quote(name)).output;
}

bool ZipTestsClean(const std::string& archive) {
    return RunCommand("unzip -tq " + Quote(archive) + " >/dev/null 2>&1").status == 0;
}

// ---------------------------------------------------------------- gzip

TEST(Gzip, WrittenFileIsValidAndHoldsTheBytes) {
    ScratchDir dir;
    const std::string path = dir.file("out.gz");
    const std::string data = LogText(300000) + RandomBytes(70000, 1);
    void* gz = GzipOpen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    for (size_t off = 0; off < data.size(); off += 9999) {
        const int len = static_cast<int>(std::min<size_t>(9999, data.size() - off));
        ASSERT_EQ(GzipWrite(gz, data.data() + off, len), len);
    }
    EXPECT_EQ(GzipClose(gz), 0);
    EXPECT_EQ(RunCommand("gzip -t " + Quote(path)).status, 0);
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(path)).output, data);
}

TEST(Gzip, WidePathIsOpened) {
    ScratchDir dir;
    const std::wstring wide = dir.path().wstring() + L"/\u00e9t\u00e9-\u65e5\u8a8c.gz";
    void* gz = GzipOpenW(wide.c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    const std::string text = LogText(5000);
    EXPECT_EQ(GzipWrite(gz, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    EXPECT_EQ(GzipClose(gz), 0);
    const std::string narrow = (dir.path() / "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe8\xaa\x8c.gz").string();
    ASSERT_TRUE(std::filesystem::exists(narrow));
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(narrow)).output, text);
}

TEST(Gzip, RefusedArgumentsReportZlibResults) {
    ScratchDir dir;
    EXPECT_EQ(GzipOpen(nullptr, "wb"), nullptr);
    EXPECT_EQ(GzipOpen(dir.file("x.gz").c_str(), nullptr), nullptr);
    EXPECT_EQ(GzipOpen(dir.file("absent/x.gz").c_str(), "wb"), nullptr);
    EXPECT_EQ(GzipOpenW(nullptr, "wb"), nullptr);
    EXPECT_EQ(GzipClose(nullptr), -2);
    EXPECT_EQ(GzipWrite(nullptr, "abc", 3), 0);

    void* gz = GzipOpen(dir.file("x.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(GzipWrite(gz, "abc", -1), 0);
    EXPECT_EQ(GzipWrite(gz, nullptr, 3), 0);
    EXPECT_EQ(GzipWrite(gz, "abc", 0), 0);
    EXPECT_EQ(GzipWrite(gz, "abc", 3), 3);
    EXPECT_EQ(GzipClose(gz), 0);
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(dir.file("x.gz"))).output, "abc");
}

// ---------------------------------------------------------------- zip

class ZipArchive : public ::testing::Test {
protected:
    void SetUp() override { archive_ = dir_.file("pack.zip"); }
    void* Open(int append = 0) {
        void* zf = nullptr;
        EXPECT_EQ(zip_open(archive_.c_str(), append, &zf), 0);
        return zf;
    }
    ScratchDir dir_;
    std::string archive_;
};

TEST_F(ZipArchive, EntriesAreValidAndHoldTheFiles) {
    const std::string text = LogText(123457);
    const std::string binary = RandomBytes(40000, 7);
    const std::string textPath = dir_.write("app.log", text);
    const std::string binPath = dir_.write("blob.bin", binary);
    const std::string emptyPath = dir_.write("empty.txt", "");

    void* zf = Open();
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_add(zf, textPath.c_str(), "", -1), 0);
    EXPECT_EQ(zip_add(zf, binPath.c_str(), "data/blob.bin", 9), 0);
    EXPECT_EQ(zip_add(zf, emptyPath.c_str(), "empty.txt", 0), 0);
    EXPECT_EQ(zip_close(zf), 0);

    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipNames(archive_), (std::vector<std::string>{"app.log", "data/blob.bin", "empty.txt"}));
    EXPECT_EQ(ZipEntry(archive_, "app.log"), text);
    EXPECT_EQ(ZipEntry(archive_, "data/blob.bin"), binary);
    EXPECT_EQ(ZipEntry(archive_, "empty.txt"), "");
}

// Without a name of the caller's, only the file's own name is stored,
// whichever separator the path uses.
TEST_F(ZipArchive, DerivedNamesCarryNoDirectory) {
    std::filesystem::create_directory(dir_.path() / "logs");
    const std::string slashPath = dir_.write("logs/app.log", "slash");
    const std::string backslashPath = dir_.write("win\\logs\\svc.log", "backslash");

    void* zf = Open();
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_add(zf, slashPath.c_str(), "", 6), 0);
    EXPECT_EQ(zip_add(zf, backslashPath.c_str(), "", 6), 0);
    EXPECT_EQ(zip_add(zf, slashPath.c_str(), "x/app.log", 6), 0);
    EXPECT_EQ(zip_close(zf), 0);

    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipNames(archive_), (std::vector<std::string>{"app.log", "svc.log", "x/app.log"}));
    EXPECT_EQ(ZipEntry(archive_, "svc.log"), "backslash");
}

TEST_F(ZipArchive, MissingOrUnreadableFileAddsNoEntry) {
    const std::string good = dir_.write("good.txt", "good");
    std::filesystem::create_directory(dir_.path() / "adir");
    void* zf = Open();
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_add(zf, dir_.file("absent.txt").c_str(), "", -1), 1);
    EXPECT_EQ(zip_add(zf, dir_.file("adir").c_str(), "adir.bin", -1), 1);
    EXPECT_EQ(zip_add(zf, good.c_str(), "", -1), 0);
    EXPECT_EQ(zip_close(zf), 0);

    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipNames(archive_), (std::vector<std::string>{"good.txt"}));
}

TEST_F(ZipArchive, AddToAnExistingArchive) {
    const std::string first = dir_.write("first.txt", LogText(20000));
    const std::string second = dir_.write("second.bin", RandomBytes(30000, 3));
    void* zf = Open(0);
    ASSERT_NE(zf, nullptr);
    ASSERT_EQ(zip_add(zf, first.c_str(), "", -1), 0);
    ASSERT_EQ(zip_close(zf), 0);

    zf = Open(2);
    ASSERT_NE(zf, nullptr);
    ASSERT_EQ(zip_add(zf, second.c_str(), "", -1), 0);
    ASSERT_EQ(zip_close(zf), 0);

    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipNames(archive_), (std::vector<std::string>{"first.txt", "second.bin"}));
    EXPECT_EQ(ZipEntry(archive_, "first.txt"), ScratchDir::read(first));
    EXPECT_EQ(ZipEntry(archive_, "second.bin"), ScratchDir::read(second));
}

TEST_F(ZipArchive, RefusedArguments) {
    const std::string good = dir_.write("good.txt", "good");
    void* zf = Open();
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_add(nullptr, good.c_str(), "", -1), 1);
    EXPECT_EQ(zip_add(zf, nullptr, "", -1), 1);
    EXPECT_EQ(zip_add(zf, good.c_str(), nullptr, -1), 1);
    EXPECT_EQ(zip_add(zf, good.c_str(), "", -1), 0);
    EXPECT_EQ(zip_close(zf), 0);
    EXPECT_NE(zip_close(nullptr), 0);
    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipNames(archive_), (std::vector<std::string>{"good.txt"}));
}

TEST(ZipOpen, PathMustContainZipSuffix) {
    ScratchDir dir;
    struct Case {
        std::string name;
        int result;
    } cases[] = {{"a.zip", 0}, {"a.zip.bak", 0}, {"a.gz", 1}, {"azip", 1}, {"A.ZIP", 1}};
    for (const Case& c : cases) {
        void* zf = nullptr;
        const std::string path = dir.file(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zip_open(path.c_str(), 0, &zf), c.result) << c.name;
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            ASSERT_NE(zf, nullptr);
            EXPECT_EQ(zip_close(zf), 0);
        } else {
            EXPECT_EQ(log, "zipfilename should be end with .zip\r\n \r\n") << c.name;
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
    }
    void* zf = nullptr;
    EXPECT_EQ(zip_open(nullptr, 0, &zf), 1);
    EXPECT_EQ(zip_open(dir.file("b.zip").c_str(), 0, nullptr), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zip_open(dir.file("absent/c.zip").c_str(), 0, &zf), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("---->error opening "), std::string::npos);
}

// ---------------------------------------------------------------- reading pieces

TEST(ZipFeed, FileIsReadInFixedPieces) {
    ScratchDir dir;
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {40000, {16384, 16384, 7232}},
        {16384, {16384}},
        {16385, {16384, 1}},
        {0, {}},
    };
    for (const Case& c : cases) {
        const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
        const std::string path = dir.write(std::string("f").append(std::to_string(c.size)), data);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> buf(16384);
        std::vector<size_t> pieces;
        std::string seen;
        const ZipFeedStatus status =
            ZipFeedFile(f, path.c_str(), buf.data(), buf.size(), [&](const unsigned char* p, size_t n) {
                pieces.push_back(n);
                seen.append(reinterpret_cast<const char*>(p), n);
                return true;
            });
        std::fclose(f);
        EXPECT_EQ(status, ZipFeedStatus::Done) << c.size;
        EXPECT_EQ(pieces, c.pieces) << c.size;
        EXPECT_EQ(seen, data) << c.size;
    }
}

TEST(ZipFeed, StopsWhenTheSinkRefusesOrReadingFails) {
    ScratchDir dir;
    const std::string path = dir.write("f", RandomBytes(40000, 9));
    std::vector<unsigned char> buf(16384);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int calls = 0;
    EXPECT_EQ(
        ZipFeedFile(f, path.c_str(), buf.data(), buf.size(), [&](const unsigned char*, size_t) { return ++calls < 2; }),
        ZipFeedStatus::SinkStopped);
    EXPECT_EQ(calls, 2);
    std::fclose(f);

    f = std::fopen(dir.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZipFeedFile(f, "adir", buf.data(), buf.size(), [](const unsigned char*, size_t) { return true; }),
              ZipFeedStatus::ReadError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in reading adir\n \r\n");
    std::fclose(f);
}

TEST_F(ZipArchive, FortyThousandByteFileRoundTrips) {
    const std::string data = RandomBytes(40000, 11);
    const std::string path = dir_.write("forty.bin", data);
    void* zf = Open();
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_add(zf, path.c_str(), "", -1), 0);
    EXPECT_EQ(zip_close(zf), 0);
    EXPECT_TRUE(ZipTestsClean(archive_));
    EXPECT_EQ(ZipEntry(archive_, "forty.bin"), data);
}

}  // namespace
