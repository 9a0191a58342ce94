#include "platform/sspi/sspi.h"
#include "platform/sspi/sspi_seam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ntlm_acceptor.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"

namespace {

const SspiFunctionTable* load_table(void** library) {
    *library = SSPI_LoadLibrary("secur32.dll");
    if (*library == nullptr) {
        return nullptr;
    }
    auto init = reinterpret_cast<SspiInitSecurityInterfaceFn>(SSPI_GetProcAddress(*library, "InitSecurityInterfaceA"));
    return init != nullptr ? init() : nullptr;
}

// One client side of the handshake over the layer's function table.
class Client {
public:
    explicit Client(const SspiFunctionTable* table, std::string target = "HTTP/proxy.test")
        : table_(table), target_(std::move(target)) {}
    ~Client() {
        if (haveContext_) {
            table_->DeleteSecurityContext(&context_);
        }
        if (haveCred_) {
            table_->FreeCredentialsHandle(&cred_);
        }
    }

    SSPI_STATUS acquire(SspiAuthIdentity* identity) {
        const SSPI_STATUS status = table_->AcquireCredentialsHandleA(nullptr, "NTLM", SSPI_CRED_OUTBOUND, nullptr,
                                                                     identity, nullptr, nullptr, &cred_, nullptr);
        haveCred_ = status == SSPI_SEC_E_OK;
        return status;
    }

    // in empty: the first step. The token written goes to *out.
    SSPI_STATUS step(const std::string& in, std::string* out, uint32_t outSize = 2888) {
        std::vector<unsigned char> buf(outSize);
        SspiBuffer outBuf{outSize, SSPI_BUFFER_TOKEN, buf.data()};
        SspiBufferDesc outDesc{SSPI_BUFFER_VERSION, 1, &outBuf};
        std::string input = in;
        SspiBuffer inBuf{static_cast<uint32_t>(input.size()), SSPI_BUFFER_TOKEN, input.data()};
        SspiBufferDesc inDesc{SSPI_BUFFER_VERSION, 1, &inBuf};
        uint32_t attrs = 0;
        SSPI_STATUS status;
        if (!haveContext_) {
            status = table_->InitializeSecurityContextA(&cred_, nullptr, target_.c_str(), 0, 0, 0, nullptr, 0,
                                                        &context_, &outDesc, &attrs, nullptr);
            haveContext_ = status >= 0;
        } else {
            status = table_->InitializeSecurityContextA(&cred_, &context_, target_.c_str(), 0, 0, 0, &inDesc, 0,
                                                        &context_, &outDesc, &attrs, nullptr);
        }
        out->assign(reinterpret_cast<const char*>(buf.data()), status >= 0 ? outBuf.size : 0);
        return status;
    }

private:
    const SspiFunctionTable* table_;
    std::string target_;
    SspiHandle cred_{};
    SspiHandle context_{};
    bool haveCred_ = false;
    bool haveContext_ = false;
};

struct Identity {
    std::string domain, user, password;
    SspiAuthIdentity record{};
    SspiAuthIdentity* get() {
        record.user = reinterpret_cast<unsigned char*>(user.data());
        record.user_length = static_cast<uint32_t>(user.size());
        record.domain = reinterpret_cast<unsigned char*>(domain.data());
        record.domain_length = static_cast<uint32_t>(domain.size());
        record.password = reinterpret_cast<unsigned char*>(password.data());
        record.password_length = static_cast<uint32_t>(password.size());
        record.flags = SSPI_IDENTITY_ANSI;
        return &record;
    }
};

class SspiLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverUsers_ = dir_.file("server_users");
        use_ntlm_user_file(serverUsers_, "TESTDOM:alice:Secret1\nTESTDOM:bob:Other2\n");
        table_ = load_table(&library_);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        SSPI_FreeLibrary(library_);
        EXPECT_EQ(sspi_seam::LiveHandles(), 0U);
    }

    // Runs the whole handshake; the client reads its own user file, the
    // acceptor the server's.
    NtlmAcceptor::Step handshake(SspiAuthIdentity* identity, const std::string& clientUsers, std::string* user) {
        NtlmHelperServer server(serverUsers_);
        Client client(table_);
        std::string t1, t2, t3, t4;
        setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
        EXPECT_EQ(client.acquire(identity), SSPI_SEC_E_OK);
        EXPECT_EQ(client.step("", &t1), SSPI_SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(ntlm_message_type(t1), 1);
        setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
        EXPECT_EQ(server.step(t1, &t2), NtlmAcceptor::Step::Continue);
        EXPECT_EQ(ntlm_message_type(t2), 2);
        setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
        EXPECT_EQ(client.step(t2, &t3), SSPI_SEC_E_OK);
        EXPECT_EQ(ntlm_message_type(t3), 3);
        setenv("NTLM_USER_FILE", serverUsers_.c_str(), 1);
        const NtlmAcceptor::Step result = server.step(t3, &t4);
        *user = server.user();
        return result;
    }

    ScratchDir dir_;
    std::string serverUsers_;
    void* library_ = nullptr;
    const SspiFunctionTable* table_ = nullptr;
};

TEST_F(SspiLayerTest, TokensAreAcceptedWithTheRightPasswordOnly) {
    const std::string right = dir_.write("right", "TESTDOM:alice:Secret1\n");
    const std::string wrong = dir_.write("wrong", "TESTDOM:alice:Secret2\n");
    struct Case {
        const char* what;
        bool explicitIdentity;
        const char* password;  // of the explicit identity
        std::string clientUsers;
        NtlmAcceptor::Step expected;
        const char* user;
    } cases[] = {
        {"current user, right password", false, nullptr, right, NtlmAcceptor::Step::Accepted, "TESTDOM\\alice"},
        {"current user, wrong password", false, nullptr, wrong, NtlmAcceptor::Step::Refused, ""},
        {"explicit user, right password", true, "Other2", wrong, NtlmAcceptor::Step::Accepted, "TESTDOM\\bob"},
        {"explicit user, wrong password", true, "Other3", right, NtlmAcceptor::Step::Refused, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Identity bob{"TESTDOM", "bob", c.password != nullptr ? c.password : ""};
        std::string user;
        EXPECT_EQ(handshake(c.explicitIdentity ? bob.get() : nullptr, c.clientUsers, &user), c.expected);
        EXPECT_EQ(user, c.user);
    }
}

TEST_F(SspiLayerTest, WithoutCurrentUserCredentialsTheFirstStepFails) {
    setenv("NTLM_USER_FILE", dir_.file("absent").c_str(), 1);
    Client client(table_);
    ASSERT_EQ(client.acquire(nullptr), SSPI_SEC_E_OK);
    std::string t1;
    EXPECT_LT(client.step("", &t1), 0);
    EXPECT_TRUE(t1.empty());
}

TEST_F(SspiLayerTest, TargetWithoutHostIsThisMachinesService) {
    struct Case {
        const char* spn;
        bool ok;
    } cases[] = {{"HTTP/proxy.test", true}, {"HTTP/", true}, {"HTTP", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spn);
        Client client(table_, c.spn);
        ASSERT_EQ(client.acquire(nullptr), SSPI_SEC_E_OK);
        std::string t1;
        EXPECT_EQ(client.step("", &t1), c.ok ? SSPI_SEC_I_CONTINUE_NEEDED : SSPI_SEC_E_TARGET_UNKNOWN);
    }
}

TEST_F(SspiLayerTest, RefusesBadHandlesTokensAndSmallBuffers) {
    SspiHandle bogus{12345, 1};
    std::vector<unsigned char> buf(2888);
    SspiBuffer outBuf{2888, SSPI_BUFFER_TOKEN, buf.data()};
    SspiBufferDesc outDesc{SSPI_BUFFER_VERSION, 1, &outBuf};
    SspiHandle ctx{};
    EXPECT_EQ(table_->InitializeSecurityContextA(&bogus, nullptr, "HTTP/x", 0, 0, 0, nullptr, 0, &ctx, &outDesc,
                                                 nullptr, nullptr),
              SSPI_SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->DeleteSecurityContext(&bogus), SSPI_SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->FreeCredentialsHandle(&bogus), SSPI_SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->AcquireCredentialsHandleA(nullptr, "Kerberos", SSPI_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                nullptr, &ctx, nullptr),
              SSPI_SEC_E_SECPKG_NOT_FOUND);

    Client small(table_);
    ASSERT_EQ(small.acquire(nullptr), SSPI_SEC_E_OK);
    std::string t1;
    EXPECT_EQ(small.step("", &t1, 8), SSPI_SEC_E_BUFFER_TOO_SMALL);

    Client garbled(table_);
    ASSERT_EQ(garbled.acquire(nullptr), SSPI_SEC_E_OK);
    ASSERT_EQ(garbled.step("", &t1), SSPI_SEC_I_CONTINUE_NEEDED);
    std::string t3;
    EXPECT_LT(garbled.step("not an NTLM challenge", &t3), 0);
}

TEST_F(SspiLayerTest, PackageQueryKnowsOnlyNtlm) {
    SspiPackageInfo* info = nullptr;
    ASSERT_EQ(table_->QuerySecurityPackageInfoA("NTLM", &info), SSPI_SEC_E_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "NTLM");
    EXPECT_GE(info->max_token, 1024U);
    EXPECT_EQ(table_->FreeContextBuffer(info), SSPI_SEC_E_OK);
    EXPECT_EQ(table_->FreeContextBuffer(info), SSPI_SEC_E_INVALID_HANDLE);
    info = nullptr;
    EXPECT_EQ(table_->QuerySecurityPackageInfoA("Negotiate", &info), SSPI_SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(info, nullptr);
}

TEST(SspiLoaderTest, AnswersOnlyToTheProviderNamesAndHonoursTheSeam) {
    struct Case {
        const char* name;
        bool loads;
    } cases[] = {
        {"secur32.dll", true},
        {"SECUR32.DLL", true},
        {"C:\\Windows\\System32\\secur32.dll", true},
        {"security.dll", true},
        {"kernel32.dll", false},
        {"secur32.dll.evil", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* lib = SSPI_LoadLibrary(c.name);
        EXPECT_EQ(lib != nullptr, c.loads);
        if (lib != nullptr) {
            EXPECT_EQ(SSPI_GetProcAddress(lib, "LoadLibraryA"), nullptr);
            EXPECT_NE(SSPI_GetProcAddress(lib, "InitSecurityInterfaceA"), nullptr);
            EXPECT_TRUE(SSPI_FreeLibrary(lib));
        }
    }
    EXPECT_EQ(SSPI_LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(sspi_seam::LiveLibraries(), 0U);

    sspi_seam::SetLoadFault(sspi_seam::LoadFault::NoLibrary);
    EXPECT_EQ(SSPI_LoadLibrary("secur32.dll"), nullptr);
    sspi_seam::SetLoadFault(sspi_seam::LoadFault::NoEntryPoint);
    void* lib = SSPI_LoadLibrary("secur32.dll");
    EXPECT_EQ(SSPI_GetProcAddress(lib, "InitSecurityInterfaceA"), nullptr);
    sspi_seam::SetLoadFault(sspi_seam::LoadFault::NullTable);
    auto init = reinterpret_cast<SspiInitSecurityInterfaceFn>(SSPI_GetProcAddress(lib, "InitSecurityInterfaceA"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init(), nullptr);
    sspi_seam::SetLoadFault(sspi_seam::LoadFault::None);
    SSPI_FreeLibrary(lib);
    EXPECT_FALSE(SSPI_FreeLibrary(lib));
}

}  // namespace
