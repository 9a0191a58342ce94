#include "commonlib/nettools/httptunnel/ntlm_sspi.h"
#include "commonlib/nettools/httptunnel/curl_sspi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_adapter/drem_os.h"
#include "platform/sspi/sspi_seam.h"
#include "support/ntlm_acceptor.h"
#include "support/ntlm_challenge.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"
#include "support/trace_capture.h"
#include "tunnel_test_util.h"

namespace {

std::string take(char*& token) {
    std::string text = token != nullptr ? token : "";
    DREM_MemFreeD(token, __LINE__, __FILE__);
    token = nullptr;
    return text;
}

class NtlmSspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverUsers_ = dir_.file("server");
        use_ntlm_user_file(serverUsers_, "TESTDOM:alice:Secret1\nTESTDOM:bob:Other2\n");
        sspi_global_init();
        ASSERT_NE(sspi_function_table(), nullptr);
    }
    void TearDown() override {
        sspi_auth_cleanup_ntlm(&ctx_);
        sspi_global_cleanup();
        sspi_seam::SetLoadFault(sspi_seam::LoadFault::None);
        EXPECT_EQ(sspi_seam::LiveHandles(), 0U);
        EXPECT_EQ(sspi_seam::LiveLibraries(), 0U);
    }

    // The whole handshake through the library's steps; the client side reads
    // clientUsers, the acceptor the server's file.
    NtlmAcceptor::Step handshake(const char* user, const char* pwd, const std::string& clientUsers) {
        NtlmHelperServer server(serverUsers_);
        char* token = nullptr;
        uint32_t len = 0;
        setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
        EXPECT_EQ(sspi_auth_create_ntlm_type1_message(user, pwd, "HTTP", "proxy.test", &ctx_, &token, &len), 0);
        const std::string t1 = take(token);
        EXPECT_EQ(len, t1.size());
        EXPECT_EQ(ntlm_message_type(b64_decode(t1.c_str())), 1);
        setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
        std::string t2;
        EXPECT_EQ(server.step(b64_decode(t1.c_str()), &t2), NtlmAcceptor::Step::Continue);
        setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
        EXPECT_EQ(sspi_auth_decode_ntlm_type2_message(b64_encode(t2).c_str(), &ctx_), 0);
        EXPECT_EQ(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx_, &token, &len), 0);
        const std::string t3 = take(token);
        EXPECT_EQ(ntlm_message_type(b64_decode(t3.c_str())), 3);
        // The handshake is over: the context is empty again.
        EXPECT_EQ(ctx_.context, nullptr);
        EXPECT_EQ(ctx_.table, nullptr);
        setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
        std::string t4;
        const NtlmAcceptor::Step result = server.step(b64_decode(t3.c_str()), &t4);
        user_ = server.user();
        return result;
    }

    // The negotiate step as the current user, whom the server's file names;
    // type1, when given, gets the token's text. The step's result.
    int negotiate(std::string* type1 = nullptr) {
        setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
        char* token = nullptr;
        uint32_t len = 0;
        const int rc = sspi_auth_create_ntlm_type1_message(nullptr, nullptr, "HTTP", "p", &ctx_, &token, &len);
        const std::string text = take(token);
        if (type1 != nullptr) {
            *type1 = text;
        }
        return rc;
    }

    ScratchDir dir_;
    std::string serverUsers_;
    std::string user_;
    // Zeroed from the start, so that TearDown can clean it up even in a test that never began a
    // handshake.
    SspiNtlmContext ctx_{};
};

TEST_F(NtlmSspiTest, TokensAreAcceptedWithTheRightPasswordOnly) {
    const std::string right = dir_.write("right", "TESTDOM:alice:Secret1\n");
    const std::string wrong = dir_.write("wrong", "TESTDOM:alice:Secret9\n");
    const size_t blocks = DREM_MemLiveBlocks();
    EXPECT_EQ(handshake(nullptr, nullptr, right), NtlmAcceptor::Step::Accepted);
    EXPECT_EQ(user_, "TESTDOM\\alice");
    EXPECT_EQ(handshake(nullptr, nullptr, wrong), NtlmAcceptor::Step::Refused);
    EXPECT_EQ(handshake("TESTDOM\\bob", "Other2", wrong), NtlmAcceptor::Step::Accepted);
    EXPECT_EQ(user_, "TESTDOM\\bob");
    EXPECT_EQ(handshake("TESTDOM/bob", "Other3", right), NtlmAcceptor::Step::Refused);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
}

TEST_F(NtlmSspiTest, GlobalInitLoadsOnceAndCleanupReleases) {
    const size_t loads = sspi_seam::LoadCount();
    sspi_global_init();
    sspi_global_init();
    EXPECT_EQ(sspi_seam::LoadCount(), loads);
    EXPECT_EQ(sspi_seam::LiveLibraries(), 1U);
    sspi_global_cleanup();
    EXPECT_EQ(sspi_function_table(), nullptr);
    EXPECT_EQ(sspi_seam::LiveLibraries(), 0U);
    sspi_global_init();
    EXPECT_EQ(sspi_seam::LoadCount(), loads + 1);
    EXPECT_TRUE(sspi_auth_is_ntlm_supported());
}

TEST_F(NtlmSspiTest, CleanupWaitsForAHandshakeThatHoldsTheLayer) {
    std::string t1;
    ASSERT_EQ(negotiate(&t1), 0);
    char* token = nullptr;
    uint32_t len = 0;
    sspi_global_cleanup();
    // Still loaded for the running handshake; no new one starts.
    EXPECT_EQ(sspi_seam::LiveLibraries(), 1U);
    SspiNtlmContext other{};
    EXPECT_NE(sspi_auth_create_ntlm_type1_message(nullptr, nullptr, "HTTP", "p", &other, &token, &len), 0);
    sspi_auth_cleanup_ntlm(&other);

    NtlmHelperServer server(serverUsers_);
    std::string t2;
    ASSERT_EQ(server.step(b64_decode(t1.c_str()), &t2), NtlmAcceptor::Step::Continue);
    ASSERT_EQ(sspi_auth_decode_ntlm_type2_message(b64_encode(t2).c_str(), &ctx_), 0);
    ASSERT_EQ(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx_, &token, &len), 0);
    std::string t4;
    EXPECT_EQ(server.step(b64_decode(take(token).c_str()), &t4), NtlmAcceptor::Step::Accepted);
    // The handshake's end released the layer.
    EXPECT_EQ(sspi_seam::LiveLibraries(), 0U);
    EXPECT_EQ(sspi_function_table(), nullptr);
}

TEST_F(NtlmSspiTest, InitCallsOffAPendingRelease) {
    ASSERT_EQ(negotiate(), 0);
    sspi_global_cleanup();
    sspi_global_init();
    sspi_auth_cleanup_ntlm(&ctx_);
    EXPECT_EQ(sspi_seam::LiveLibraries(), 1U);
    EXPECT_NE(sspi_function_table(), nullptr);
}

TEST_F(NtlmSspiTest, NewNegotiateReleasesTheOldHandlesFirst) {
    setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
    char* token = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(sspi_auth_create_ntlm_type1_message("TESTDOM\\bob", "x", "HTTP", "p", &ctx_, &token, &len), 0);
    take(token);
    const size_t handles = sspi_seam::LiveHandles();
    const size_t blocks = DREM_MemLiveBlocks();
    EXPECT_EQ(handles, 2U);
    ASSERT_EQ(sspi_auth_create_ntlm_type1_message("TESTDOM\\bob", "x", "HTTP", "p", &ctx_, &token, &len), 0);
    take(token);
    EXPECT_EQ(sspi_seam::LiveHandles(), handles);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
    // A type-3 step without a challenge fails and keeps the context for the
    // clean-up.
    EXPECT_NE(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx_, &token, &len), 0);
    sspi_auth_cleanup_ntlm(&ctx_);
    EXPECT_EQ(sspi_seam::LiveHandles(), 0U);
}

TEST_F(NtlmSspiTest, EmptyOrBadChallengesAreRefused) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    const char* bad[] = {"", "=TlRMTVNTUAACAAAA", "not base64!", "===="};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sspi_auth_decode_ntlm_type2_message(text, &ctx_), -1);
    }
    EXPECT_EQ(sspi_auth_decode_ntlm_type2_message(nullptr, &ctx_), -1);
    EXPECT_EQ(trace.count("NTLM handshake failure (empty type-2 message)"), 5U);
    EXPECT_EQ(ctx_.input_token, nullptr);
}

TEST_F(NtlmSspiTest, MalformedChallengeIsRefusedBeforeTheLayerSeesIt) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    ASSERT_EQ(negotiate(), 0);
    char* token = nullptr;
    uint32_t len = 0;
    const size_t blocks = DREM_MemLiveBlocks();
    EXPECT_EQ(sspi_auth_decode_ntlm_type2_message(b64_encode(std::string("NTLMSSP\0garbage", 15)).c_str(), &ctx_), -1);
    EXPECT_EQ(ctx_.input_token, nullptr);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
    EXPECT_EQ(trace.count("NTLM handshake failure (bad type-2 message: shorter than its header, 15 bytes)"), 1U);
    // Without a challenge the type-3 step fails and keeps the context.
    EXPECT_EQ(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx_, &token, &len), -1);
    EXPECT_NE(ctx_.context, nullptr);
}

TEST_F(NtlmSspiTest, FailedTypeThreeIsLoggedWithItsStatus) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    ASSERT_EQ(negotiate(), 0);
    char* token = nullptr;
    uint32_t len = 0;
    // A well-formed challenge whose answer would not fit the largest token.
    ntlm_test::Challenge big;
    big.target_info = ntlm_test::av_pair(5, std::string(3000, 'x')) + ntlm_test::av_pair(0, "");
    ASSERT_EQ(sspi_auth_decode_ntlm_type2_message(b64_encode(ntlm_test::build(big)).c_str(), &ctx_), 0);
    EXPECT_EQ(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx_, &token, &len), -1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(trace.count("NTLM handshake failure (type-3 message): Status=80090321"), 1U);
}

TEST(NtlmSspiNoLayerTest, ChallengeStoredWithoutTheLayerIsReleasedByTheCleanUp) {
    sspi_global_cleanup();
    ASSERT_EQ(sspi_function_table(), nullptr);
    const size_t blocks = DREM_MemLiveBlocks();
    SspiNtlmContext ctx{};
    ASSERT_EQ(sspi_auth_decode_ntlm_type2_message(b64_encode(ntlm_test::build()).c_str(), &ctx), 0);
    EXPECT_NE(ctx.input_token, nullptr);
    sspi_auth_cleanup_ntlm(&ctx);
    EXPECT_EQ(ctx.input_token, nullptr);
    EXPECT_EQ(ctx.input_token_len, 0U);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);
}

TEST_F(NtlmSspiTest, NoCurrentUserMakesTheNegotiateStepFail) {
    setenv("NTLM_USER_FILE", dir_.file("absent").c_str(), 1);
    char* token = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(sspi_auth_create_ntlm_type1_message(nullptr, nullptr, "HTTP", "p", &ctx_, &token, &len), -1);
    EXPECT_EQ(token, nullptr);
}

TEST(NtlmSspiLoadTest, MissingLayerMakesEveryStepFailQuietly) {
    struct Case {
        sspi_seam::LoadFault fault;
        const char* line;
    } cases[] = {
        {sspi_seam::LoadFault::NoLibrary, "load_library failed"},
        {sspi_seam::LoadFault::NoEntryPoint, "pInitSecurityInterface is null"},
        {sspi_seam::LoadFault::NullTable, "pInitSecurityInterface failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TraceCapture trace;
        ASSERT_TRUE(trace.started());
        sspi_seam::SetLoadFault(c.fault);
        sspi_global_init();
        sspi_seam::SetLoadFault(sspi_seam::LoadFault::None);
        EXPECT_EQ(trace.count(c.line), 1U);
        EXPECT_EQ(sspi_function_table(), nullptr);
        EXPECT_EQ(sspi_seam::LiveLibraries(), 0U);
        EXPECT_FALSE(sspi_auth_is_ntlm_supported());

        SspiNtlmContext ctx{};
        char* token = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(sspi_auth_create_ntlm_type1_message(nullptr, nullptr, "HTTP", "p", &ctx, &token, &len), -1);
        EXPECT_EQ(sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx, &token, &len), -1);
        sspi_auth_cleanup_ntlm(&ctx);
        EXPECT_EQ(trace.count("sspi_auth_"), 0U);
    }
}

TEST(NtlmSspiIdentityTest, UserTextIsSplitAtTheFirstSeparator) {
    struct Case {
        const char* user;
        const char* domain;
        const char* name;
    } cases[] = {
        {"DOMAIN\\user", "DOMAIN", "user"},
        {"DOMAIN/user", "DOMAIN", "user"},
        {"user", "", "user"},
        {"A\\B/C", "A", "B/C"},
        {"A/B\\C", "A/B", "C"},
    };
    const size_t blocks = DREM_MemLiveBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        SspiAuthIdentity id{};
        ASSERT_EQ(sspi_create_identity(c.user, "pw", &id), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id.domain), id.domain_length), c.domain);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id.user), id.user_length), c.name);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id.password), id.password_length), "pw");
        EXPECT_EQ(id.flags, SSPI_IDENTITY_ANSI);
        sspi_free_identity(&id);
        EXPECT_EQ(id.user, nullptr);
        EXPECT_EQ(id.password, nullptr);
    }
    SspiAuthIdentity id{};
    EXPECT_EQ(sspi_create_identity("DOMAIN\\user", nullptr, &id), -1);
    EXPECT_EQ(sspi_create_identity(nullptr, "pw", &id), -1);
    EXPECT_EQ(DREM_MemLiveBlocks(), blocks);

    char* spn = sspi_auth_build_spn("HTTP", "proxy.test");
    ASSERT_NE(spn, nullptr);
    EXPECT_STREQ(spn, "HTTP/proxy.test");
    DREM_MemFreeD(spn, __LINE__, __FILE__);
}

}  // namespace
