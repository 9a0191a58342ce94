// Clocks, thread names, error texts, strings, addresses, files, directories,
// modules and paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/os_adapter/drem_os.h"
#include "support/scratch_dir.h"

namespace {

// Checks the adapter's calls group by group against the C library, the kernel or fixed expected
// values. The tests do not depend on each other's order. Those on files share a fixture that gives
// each test its own scratch directory and removes it afterwards, while the table-driven ones loop
// over input and output pairs and name the failing case or show its text.
TEST(DremOsClock, RunTimeIsMonotonicAndSleepWaitsAtLeastItsTime) {
    const uint64_t t0 = DREM_GetSysRunTimeEx();
    const uint64_t p0 = DREM_GetPerfCounter();
    DREM_SleepMs(30);
    const uint64_t p1 = DREM_GetPerfCounter();
    const uint64_t t1 = DREM_GetSysRunTimeEx();
    // Converts 30 ms to counter ticks: at 1000000000 ticks per second that is 30000000.
    EXPECT_GE(p1 - p0, 30U * DREM_GetPerfFrequency() / 1000);
    // The millisecond clock gets one unit of slack below the 30 ms sleep. The wide upper bound
    // leaves room for a busy machine and still catches a wrong unit.
    EXPECT_GE(t1 - t0, 29U);
    EXPECT_LT(t1 - t0, 5000U);
    EXPECT_EQ(DREM_GetSysRunTime(), static_cast<uint32_t>(DREM_GetSysRunTimeEx()));
    EXPECT_EQ(DREM_GetPerfFrequency(), 1000000000U);
}

TEST(DremOsClock, SystemTimeIsUnixMilliseconds) {
    // std::time reads the coarse clock, which may still show the previous
    // second; system_clock reads the same clock as the adapter.
    auto unixMs = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t before = unixMs();
    const uint64_t now = DREM_GetSystemTime();
    const uint64_t after = unixMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    DREM_TimeBeginPeriod(1);
    DREM_TimeEndPeriod(1);
}

TEST(DremOsThread, NameIsCutTo15Characters) {
    std::string got;
    // A thread of its own takes the name, so the test runner's thread keeps its own. The join also
    // makes got safe to read afterwards.
    std::thread([&] {
        DREM_PthreadSetName("TCPSocketRecvThread");
        char buf[32] = {};
        // Linux keeps 16 bytes for a thread name including the terminator, which leaves 15 of the
        // 19 characters passed in.
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        got = buf;
    }).join();
    EXPECT_EQ(got, "TCPSocketRecvTh");
}

TEST(DremOsError, StrErrorFillsAndCutsTheText) {
    char buf[64];
    ASSERT_EQ(DREM_StrError_S(buf, sizeof buf, EACCES), 0);
    EXPECT_STREQ(buf, std::strerror(EACCES));
    // Five bytes hold four characters and the terminator. Cutting the text still counts as
    // success, unlike a null buffer or a zero size.
    char tiny[5];
    ASSERT_EQ(DREM_StrError_S(tiny, sizeof tiny, EACCES), 0);
    EXPECT_EQ(std::strlen(tiny), 4U);
    EXPECT_NE(DREM_StrError_S(nullptr, 10, EACCES), 0);
    EXPECT_NE(DREM_StrError_S(buf, 0, EACCES), 0);
    // Nothing may run between this assignment and the read below, since most library calls are
    // free to change errno.
    errno = ENOENT;
    EXPECT_EQ(DREM_GetLastErr(), ENOENT);
}

TEST(DremOsError, ErrnoMapsToWinsockCodes) {
    // The mapping is many to one: a connect in progress reads as would-block, as it does in
    // Winsock, and a broken pipe reads as not connected. Code that gets the mapped value cannot
    // recover the original errno.
    const struct {
        int err;
        int wsa;
    } cases[] = {
        {0, 0},
        {EAGAIN, DREM_WSAEWOULDBLOCK},
        {EWOULDBLOCK, DREM_WSAEWOULDBLOCK},
        {EINPROGRESS, DREM_WSAEWOULDBLOCK},
        {EINTR, DREM_WSAEINTR},
        {ENOTCONN, DREM_WSAENOTCONN},
        {EPIPE, DREM_WSAENOTCONN},
        {ECONNRESET, DREM_WSAECONNRESET},
        {ECONNREFUSED, DREM_WSAECONNREFUSED},
        {ECONNABORTED, DREM_WSAECONNABORTED},
        {ETIMEDOUT, DREM_WSAETIMEDOUT},
        {EADDRINUSE, DREM_WSAEADDRINUSE},
        {EADDRNOTAVAIL, DREM_WSAEADDRNOTAVAIL},
        {ENETUNREACH, DREM_WSAENETUNREACH},
        {EHOSTUNREACH, DREM_WSAEHOSTUNREACH},
        {EMSGSIZE, DREM_WSAEMSGSIZE},
        {ENOTSOCK, DREM_WSAENOTSOCK},
        {EBADF, DREM_WSAEBADF},
        {EINVAL, DREM_WSAEINVAL},
        {EALREADY, DREM_WSAEALREADY},
        {EISCONN, DREM_WSAEISCONN},
        {ENOBUFS, DREM_WSAENOBUFS},
        {EACCES, DREM_WSAEACCES},
        {EMFILE, DREM_WSAEMFILE},
        {ENOPROTOOPT, DREM_WSAENOPROTOOPT},
        {EAFNOSUPPORT, DREM_WSAEAFNOSUPPORT},
        {EDOM, EDOM},  // no Winsock counterpart: kept
    };
    for (const auto& c : cases) EXPECT_EQ(DREM_ErrnoToWsa(c.err), c.wsa) << "errno " << c.err;
}

TEST(DremOsString, CLibraryCallsAndNullTolerance) {
    const char* s = "a/b/c.txt";
    EXPECT_EQ(DREM_StrLen(s), 9U);
    EXPECT_EQ(DREM_StrLen(nullptr), 0U);
    // The slashes stand at offsets 1 and 3, so the forward search must stop at the first and the
    // backward search at the last.
    EXPECT_EQ(DREM_StrChr(s, '/'), s + 1);
    EXPECT_EQ(DREM_StrrChr(s, '/'), s + 3);
    EXPECT_EQ(DREM_StrStr(s, "c.t"), s + 4);
    EXPECT_EQ(DREM_StrStr(s, "zz"), nullptr);
    EXPECT_EQ(DREM_StrChr(nullptr, 'a'), nullptr);
    EXPECT_LT(DREM_StrCmp("abc", "abd"), 0);
    // Only the first two characters are compared, so the difference at the third does not count.
    EXPECT_EQ(DREM_StrNCmp("abc", "abd", 2), 0);
    EXPECT_EQ(DREM_MemCmp("ab", "ab", 2), 0);
    // Null pointers are accepted here together with a length of zero.
    EXPECT_EQ(DREM_MemCmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(DREM_Printf("%s", ""), 0);
}

TEST(DremOsString, WideTextsBecomeUtf8InTaggedMemory) {
    const struct {
        const wchar_t* in;
        const char* out;
    } cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        {L"\u20ac", "\xE2\x82\xAC"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    const size_t blocks = DREM_MemLiveBlocks();
    for (const auto& c : cases) {
        char* u = ZEL_UnicodeToUtf8(c.in);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u, c.out);
        DREM_FREE(u);
    }
    // Code points that are not characters become U+FFFD.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
    char* u = ZEL_UnicodeToUtf8(bad);
    EXPECT_STREQ(u,
                 "a\xEF\xBF\xBD\xEF\xBF\xBD"
                 "b");
    DREM_FREE(u);
    EXPECT_EQ(ZEL_UnicodeToUtf8(nullptr), nullptr);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
}

// Both sides of every length boundary, and values that are no characters.
TEST(DremOsString, CodePointsEncodeAtEachLengthBoundary) {
    const struct {
        char32_t in;
        std::string out;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        char bytes[4] = {};
        const size_t n = DREM_Utf8Encode(c.in, bytes);
        EXPECT_EQ(std::string(bytes, n), c.out) << std::hex << static_cast<uint32_t>(c.in);
    }
}

TEST(DremOsAddress, DottedTextsInAndOut) {
    uint32_t a = 0;
    EXPECT_GT(DREM_Inet_Pton(DREM_AF_INET, "10.1.2.3", &a, 4), 0);
    EXPECT_EQ(a, htonl(0x0A010203));  // network order: first octet lowest
    EXPECT_EQ(a & 0xFF, 10U);
    // Zero means the text is not an address, as with a host name or an octet above 255. A negative
    // result means the call itself cannot work, through a short output buffer or an unknown
    // family.
    EXPECT_EQ(DREM_Inet_Pton(DREM_AF_INET, "host.example", &a, 4), 0);
    EXPECT_EQ(DREM_Inet_Pton(DREM_AF_INET, "1.2.3.256", &a, 4), 0);
    EXPECT_LT(DREM_Inet_Pton(DREM_AF_INET, "1.2.3.4", &a, 2), 0);  // out too small
    EXPECT_LT(DREM_Inet_Pton(99, "1.2.3.4", &a, 4), 0);

    unsigned char v6[16];
    // The IPv6 family number is asked from the adapter, not written as a constant. ::1 is fifteen
    // zero bytes followed by a 1.
    EXPECT_GT(DREM_Inet_Pton(ZEL_Socket_Get_AF_INET6(), "::1", v6, 16), 0);
    EXPECT_EQ(v6[15], 1);
    char text[64];
    ASSERT_NE(DREM_Inet_Ntop(ZEL_Socket_Get_AF_INET6(), v6, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "::1");

    const uint32_t addr = htonl(0xC0A80001);
    ASSERT_NE(DREM_Inet_Ntop(DREM_AF_INET, &addr, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "192.168.0.1");
    // The text needs 12 bytes with its terminator, so five are refused instead of being filled
    // with a cut address.
    EXPECT_EQ(DREM_Inet_Ntop(DREM_AF_INET, &addr, text, 5), nullptr);

    EXPECT_EQ(DREM_InetAddr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // All bits set is the failure value, for null as well as for text that does not parse.
    EXPECT_EQ(DREM_InetAddr("not an address"), 0xFFFFFFFFU);
    EXPECT_EQ(DREM_InetAddr(nullptr), 0xFFFFFFFFU);
}

class DremOsFiles : public testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    std::string Write(const std::string& name, const std::string& content) { return scratch_.write(name, content); }
    ScratchDir scratch_;
    const std::string dir_ = scratch_.path().string();
};

TEST_F(DremOsFiles, ReadSeekAndSize) {
    const std::string path = Write("data.bin", "0123456789");
    uint32_t size = 0;
    ASSERT_EQ(DREM_GetFileSize(path.c_str(), &size), 0U);
    EXPECT_EQ(size, 10U);
    EXPECT_EQ(DREM_Access(path.c_str(), 0), 0);
    // Mode 4 asks for read permission, while mode 0 above asks only whether the path exists.
    EXPECT_EQ(DREM_Access(path.c_str(), 4), 0);

    FILE* f = DREM_Fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    // From offset 6 the three bytes read are 678, which leaves the position at 9. The fourth byte
    // of buf stays zero and ends the string.
    ASSERT_EQ(DREM_Fseek(f, 6, SEEK_SET), 0);
    EXPECT_EQ(DREM_Fread(buf, 1, 3, f), 3U);
    EXPECT_STREQ(buf, "678");
    EXPECT_EQ(DREM_Ftell(f), 9);
    ASSERT_EQ(DREM_Fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(DREM_Ftell(f), 10);
    EXPECT_EQ(DREM_Fclose(f), 0);

    FILE* w = DREM_Fopen((dir_ + "/out.txt").c_str(), "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(DREM_Fwrite("abc", 1, 3, w), 3U);
    // Closing flushes the buffered bytes; before that the size looked up by path could still be
    // too small.
    DREM_Fclose(w);
    ASSERT_EQ(DREM_GetFileSize((dir_ + "/out.txt").c_str(), &size), 0U);
    EXPECT_EQ(size, 3U);
}

TEST_F(DremOsFiles, MissingFilesAndDirectoriesAreReported) {
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(DREM_Access(missing.c_str(), 0), -1);
    EXPECT_EQ(DREM_Access(nullptr, 0), -1);
    uint32_t size = 7;
    EXPECT_NE(DREM_GetFileSize(missing.c_str(), &size), 0U);
    // A directory exists but has no file size to give, so it fails just as the missing path does.
    EXPECT_NE(DREM_GetFileSize(dir_.c_str(), &size), 0U);
    EXPECT_EQ(DREM_Fopen(missing.c_str(), "rb"), nullptr);
    EXPECT_EQ(DREM_Fopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(DREM_Fread(&size, 1, 1, nullptr), 0U);
    EXPECT_EQ(DREM_OpenDir(missing.c_str()), nullptr);
    EXPECT_EQ(DREM_OpenDir(""), nullptr);
}

TEST_F(DremOsFiles, DirectoryListsEveryEntryOnce) {
    Write("a.pem", "A");
    Write("B.PEM", "B");
    Write("c.txt", "C");
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);

    DREM_DIR d = DREM_OpenDir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    // The iteration state starts as null and the same variable is passed to each read of this
    // directory.
    void* state = nullptr;
    DREM_DirEntry* entry = nullptr;
    std::set<std::string> names;
    std::set<std::string> dirs;
    // Caps the loop, so a listing that never reports its end fails the checks below instead of
    // hanging.
    int guard = 0;
    while (DREM_ReadDir_S(d, &state, &entry) == 0 && ++guard < 100) {
        // The entry begins with the name pointer.
        const char* name = *reinterpret_cast<const char* const*>(entry);
        // insert reports false for a name already in the set, which is how a repeated entry shows
        // up.
        EXPECT_TRUE(names.insert(name).second) << name;
        if (entry->isDir) dirs.insert(name);
    }
    EXPECT_NE(state, nullptr);
    EXPECT_NE(DREM_ReadDir_S(d, &state, &entry), 0);  // stays at the end
    EXPECT_EQ(DREM_CloseDir(d), 0);
    // Exact equality also shows that the . and .. entries are left out and that the case of names
    // is kept.
    EXPECT_EQ(names, (std::set<std::string>{"a.pem", "B.PEM", "c.txt", "sub"}));
    EXPECT_EQ(dirs, (std::set<std::string>{"sub"}));
}

// Keeps just the low bits of each character, so it suits ASCII paths only. The input must be
// terminated.
std::string Narrow(const wchar_t* w) {
    std::string s;
    for (; *w != 0; ++w) s += static_cast<char>(*w);
    return s;
}

TEST(DremOsModule, ExecutableAndLoadedLibraryPaths) {
    char exe[PATH_MAX] = {};
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    wchar_t buf[512];
    const uint32_t n = DREM_GetModuleFileNameW(nullptr, buf, 511);
    EXPECT_EQ(Narrow(buf), exe);
    EXPECT_EQ(n, std::strlen(exe));
    // The handle obtained for a null name stands for the executable, so it gives the same path as
    // a null handle.
    EXPECT_EQ(DREM_GetModuleFileNameW(DREM_GetModuleHandleW(nullptr), buf, 511), n);
    EXPECT_EQ(Narrow(buf), exe);

    void* libc = DREM_GetModuleHandleW(L"libc.so.6");
    ASSERT_NE(libc, nullptr);
    // The name without its .so suffix finds the same library, and yields the same handle.
    EXPECT_EQ(DREM_GetModuleHandleW(L"libc"), libc);
    ASSERT_GT(DREM_GetModuleFileNameW(libc, buf, 511), 0U);
    const std::string path = Narrow(buf);
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("libc"), std::string::npos) << path;
    EXPECT_EQ(DREM_Access(path.c_str(), 0), 0);

    EXPECT_EQ(DREM_GetModuleHandleW(L"libnot_loaded_here.so"), nullptr);
    EXPECT_EQ(DREM_GetModuleHandleW(L"lib"), nullptr);  // a prefix is not a name

    // A small buffer gets the start of the path, terminated.
    wchar_t small[5];
    // Room for five characters gives four and a terminator, and the result counts only the four. A
    // size of zero gives 0.
    EXPECT_EQ(DREM_GetModuleFileNameW(nullptr, small, 5), 4U);
    EXPECT_EQ(Narrow(small), std::string(exe).substr(0, 4));
    EXPECT_EQ(DREM_GetModuleFileNameW(nullptr, small, 0), 0U);
}

TEST(DremOsPath, CanonicalizeResolvesDotsLexically) {
    // The work is on the text alone, so the paths need not exist. In ../a/../../b the a is
    // cancelled by the next .., but the remaining .. have nothing to remove and stay. After a root
    // they are dropped instead, so /../x becomes /x.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b/./c", "/a/b/c"},
        {"a/b/../../c", "c"},
        {"../a/../../b", "../../b"},
        {"/../x", "/x"},
        {"/a/b/..", "/a"},
        {"/a//b", "/a/b"},
        {"a/b/", "a/b/"},
        {"C:\\dir\\sub\\..\\file.txt", "C:\\dir\\file.txt"},
        {"dir\\.\\sub/../f", "dir/f"},  // the separator before the kept name
        {"./", "."},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The call takes no buffer size, so the caller has to provide enough room. The
        // 300-character input below must be refused, not written past the end.
        char out[261];
        ASSERT_TRUE(DREM_PathCanonicalizeA(out, c.in)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char out[261];
    EXPECT_FALSE(DREM_PathCanonicalizeA(out, nullptr));
    const std::string tooLong(300, 'x');
    EXPECT_FALSE(DREM_PathCanonicalizeA(out, tooLong.c_str()));
}

}  // namespace
