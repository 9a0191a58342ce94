// A host that defines functions with the names of the library's exports, as
// a host with its own helpers or another zip library does. Inside the
// library, calls to those names must still reach the library's own code:
// every check below runs an export whose work goes through one of them, and
// none of the host's functions may run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>

#include "support/media_test_server.h"
#include "support/scratch_dir.h"
#include "support/test_ice.h"
#include "zel/archive.h"
#include "zel/base64.h"
#include "zel/http_proxy_data.h"
#include "zel/log.h"
#include "zel/media.h"
#include "zel/nettools_proxy.h"
#include "zel/nettools_util.h"
#include "zel/stun.h"

namespace {

enum HostFunction {
    kGetAddrIpv4,
    kDoLog,
    kInitLog,
    kFilterWord,
    kBase64Encode,
    kTcpOverHttpProxy,
    kMediaSend,
    kZipOpen,
    kZipAdd,
    kZipClose,
    kHostFunctionCount
};

std::atomic<int> g_hostCalls[kHostFunctionCount];

int HostCalls(HostFunction f) {
    return g_hostCalls[f].load();
}

}  // namespace

// The host's own functions. Each answers differently from the library's, so
// that a call that lands here shows in the result as well as in the count.
extern "C" {

uint32_t get_addr_ipv4(const char*) {
    ++g_hostCalls[kGetAddrIpv4];
    return 0x04030201U;
}

void DoLog(const char*, tagLoggerLevel, tagCheckLevel, const char*, const char*, int, const char*, ...) {
    ++g_hostCalls[kDoLog];
}

void InitLog(const char*, char*, int, int, tagLoggerLevel) {
    ++g_hostCalls[kInitLog];
}

void FilterWord(const char*, tagLogRegulation, char* out, int outSize) {
    ++g_hostCalls[kFilterWord];
    if (out != nullptr && outSize > 4) {
        std::strcpy(out, "host");
    }
}

int QEB_BASE64Encode(const unsigned char*, int, char** out) {
    ++g_hostCalls[kBase64Encode];
    if (out != nullptr) {
        *out = nullptr;
    }
    return 0;
}

uint32_t zel_tcp_over_http_proxy(int, const char*, uint16_t, const char*, uint32_t*) {
    ++g_hostCalls[kTcpOverHttpProxy];
    return 16;
}

int DREM_MediaSend(uint32_t, int, int, const void*, int, uint32_t) {
    ++g_hostCalls[kMediaSend];
    return 0;
}

int zip_open(const char*, int, void** out) {
    ++g_hostCalls[kZipOpen];
    if (out != nullptr) {
        *out = nullptr;
    }
    return 1;
}

int zip_add(void*, const char*, const char*, int) {
    ++g_hostCalls[kZipAdd];
    return 1;
}

int zip_close(void*) {
    ++g_hostCalls[kZipClose];
    return 1;
}

}  // extern "C"

namespace {

// The library's own definition of an export, which the host's calls by
// name no longer reach.
template <typename F>
F LibraryFunction(const char* name) {
    void* lib = dlopen(ZEL_COMMONLIB_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) {
        return nullptr;
    }
    auto* f = reinterpret_cast<F>(dlsym(lib, name));
    dlclose(lib);
    return f;
}

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(LibraryOwnCalls, TheHostsFunctionsAreTheOnesItCallsByName) {
    // The interposition this test is about is real: by name, the host
    // reaches its own definition.
    EXPECT_EQ(get_addr_ipv4("127.0.0.1"), 0x04030201U);
    using GetAddr = uint32_t (*)(const char*);
    const GetAddr own = LibraryFunction<GetAddr>("get_addr_ipv4");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own("127.0.0.1"), htonl(INADDR_LOOPBACK));
    g_hostCalls[kGetAddrIpv4] = 0;
}

TEST(LibraryOwnCalls, LocalAddressTextIsResolvedByTheLibrary) {
    ASSERT_EQ(zel_set_local_addr_str("127.0.0.1", "127.0.0.2"), 0);
    EXPECT_EQ(HttpProxyData::get_instance()->get_local_addr(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(HttpProxyData::get_instance()->get_local_gw_addr(), htonl(0x7F000002U));
    EXPECT_EQ(HostCalls(kGetAddrIpv4), 0);
    zel_set_local_addr(0, 0);
}

TEST(LibraryOwnCalls, BasicValueIsEncodedByTheLibrary) {
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_name("a");
    settings->set_proxy_pwd("");
    char value[64] = {};
    settings->get_basic_auth(value, sizeof value);
    settings->clear_proxy_config();
    EXPECT_STREQ(value, "YTo=");
    EXPECT_EQ(HostCalls(kBase64Encode), 0);
}

TEST(LibraryOwnCalls, LogStreamOpensTheLogInTheLibrary) {
    using DoLogFn =
        void (*)(const char*, tagLoggerLevel, tagCheckLevel, const char*, const char*, int, const char*, ...);
    const DoLogFn doLog = LibraryFunction<DoLogFn>("DoLog");
    ASSERT_NE(doLog, nullptr);
    ScratchDir dir;
    std::string path = dir.file("init.log");
    LogStream::InitLog("own-calls-init", path.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    doLog("own-calls-init", LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Host::Func", "host.cpp", 1, "opened %d", 1);
    LogStream::UnInitLog("own-calls-init");
    EXPECT_NE(ScratchDir::read(path).find("opened 1"), std::string::npos);
    EXPECT_EQ(HostCalls(kInitLog), 0);
}

TEST(LibraryOwnCalls, LogStreamWritesThroughTheLibrary) {
    using InitLogFn = void (*)(const char*, char*, int, int, tagLoggerLevel);
    const InitLogFn initLog = LibraryFunction<InitLogFn>("InitLog");
    ASSERT_NE(initLog, nullptr);
    ScratchDir dir;
    std::string path = dir.file("stream.log");
    initLog("own-calls-stream", path.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    {
        LogStream line("own-calls-stream", LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "host.cpp", "Host::Func", 2);
        line << "streamed " << 2;
    }
    LogStream::UnInitLog("own-calls-stream");
    EXPECT_NE(ScratchDir::read(path).find("streamed 2"), std::string::npos);
    EXPECT_EQ(HostCalls(kDoLog), 0);
}

TEST(LibraryOwnCalls, LogStreamMasksThroughTheLibrary) {
    EXPECT_EQ(LogStream::FilterWord("13812345678", LOG_REGULATION_PHONE), "138****5678");
    EXPECT_EQ(HostCalls(kFilterWord), 0);
}

class LibraryOwnMediaCalls : public ::testing::Test {
protected:
    static constexpr uint32_t kSession = 2024;
    static constexpr int kVideo = 0;

    void TearDown() override {
        DREM_MediaCloseSocket(kSession, kVideo);
        DREM_StunClearIceInfo(key_.c_str());
    }

    MediaTestServer server_;
    const std::string key_ = "stun_video_" + std::to_string(kSession);
};

TEST_F(LibraryOwnMediaCalls, ChannelConnectsThroughTheLibrarysTunnelCode) {
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(DREM_MediaCreateSocket(kSession, kVideo, 1), 0);
    EXPECT_EQ(DREM_MediaCreateChannel(kSession, kVideo, "127.0.0.2", server_.port(), nullptr), 0);
    EXPECT_TRUE(server_.wait_open(1, 3000));
    EXPECT_EQ(HostCalls(kTcpOverHttpProxy), 0);
}

TEST_F(LibraryOwnMediaCalls, KeepAliveBurstIsSentByTheLibrary) {
    ASSERT_TRUE(server_.ok());
    SetTestIce(key_, 4321);
    ASSERT_EQ(DREM_MediaCreateSocket(kSession, kVideo, 1), 0);
    ASSERT_EQ(DREM_MediaCreateChannel(kSession, kVideo, "127.0.0.2", server_.port(), nullptr), 0);
    // The burst's first request goes out as soon as the channel is up.
    EXPECT_TRUE(Eventually([&] { return server_.keepalives() >= 1; }, 3000));
    EXPECT_EQ(HostCalls(kMediaSend), 0);
}

TEST(LibraryOwnCalls, ArchiveExportsWorkBesideAHostZipLibrary) {
    using OpenFn = int (*)(const char*, int, void**);
    using AddFn = int (*)(void*, const char*, const char*, int);
    using CloseFn = int (*)(void*);
    const auto open = LibraryFunction<OpenFn>("zip_open");
    const auto add = LibraryFunction<AddFn>("zip_add");
    const auto close = LibraryFunction<CloseFn>("zip_close");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(add, nullptr);
    ASSERT_NE(close, nullptr);
    ScratchDir dir;
    const std::string source = dir.write("entry.txt", "zipped by the library\n");
    const std::string archive = dir.file("out.zip");
    void* handle = nullptr;
    ASSERT_EQ(open(archive.c_str(), 0, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(add(handle, source.c_str(), "", 6), 0);
    EXPECT_EQ(close(handle), 0);
    const std::string bytes = ScratchDir::read(archive);
    EXPECT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    EXPECT_NE(bytes.find("PK\x05\x06"), std::string::npos) << "end of the central directory";
    EXPECT_NE(bytes.find("entry.txt"), std::string::npos);
    EXPECT_EQ(HostCalls(kZipOpen) + HostCalls(kZipAdd) + HostCalls(kZipClose), 0);
}

}  // namespace
