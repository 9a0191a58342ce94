#include "zel/http_proxy_data.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/trace_capture.h"
#include "tunnel_test_util.h"

namespace {

std::string basic(HttpProxyData* data, uint32_t len = 512) {
    std::vector<char> buf(len, 'x');
    data->get_basic_auth(buf.data(), len);
    return std::string(buf.data(), strnlen(buf.data(), len));
}

class HttpProxyDataTest : public ::testing::Test {
protected:
    void SetUp() override { data_ = HttpProxyData::get_instance(); }
    void TearDown() override { data_->release_instance(); }
    HttpProxyData* data_ = nullptr;
};

TEST_F(HttpProxyDataTest, ConfiguredOnlyWithAddressAndPort) {
    EXPECT_EQ(data_->is_proxy_configed(), 0U);
    data_->set_proxy_port(3128);
    EXPECT_EQ(data_->is_proxy_configed(), 0U);
    data_->clear_proxy_config();
    data_->set_proxy_addr("10.1.2.3");
    EXPECT_EQ(data_->get_proxy_addr(), inet_addr("10.1.2.3"));
    EXPECT_EQ(data_->is_proxy_configed(), 0U);
    data_->set_proxy_port(3128);
    EXPECT_EQ(data_->is_proxy_configed(), 1U);
    EXPECT_STREQ(data_->get_proxy_domain(), "10.1.2.3");
}

TEST_F(HttpProxyDataTest, AuthIsNeededOnlyWithAUserName) {
    data_->set_proxy_pwd("secret");
    EXPECT_EQ(data_->get_proxy_need_auth(), 0U);
    data_->set_proxy_name("u");
    EXPECT_EQ(data_->get_proxy_need_auth(), 1U);
    EXPECT_STREQ(data_->get_proxy_name(), "u");
}

TEST_F(HttpProxyDataTest, BasicValueIsTheBase64OfUserColonPassword) {
    const std::string pwd255(255, 'p');
    struct Case {
        const char* what;
        std::string user, pwd;
    } cases[] = {
        {"one letter, empty password", "a", ""},
        {"plain", "alice", "s3cr:et"},
        {"longest password", "bob", pwd255},
        {"longest user and password", std::string(63, 'u'), pwd255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data_->set_proxy_name(c.user.c_str());
        data_->set_proxy_pwd(c.pwd.c_str());
        const std::string value = basic(data_);
        EXPECT_EQ(b64_decode(value.c_str()), c.user + ":" + c.pwd);
    }
    data_->set_proxy_name("a");
    data_->set_proxy_pwd("");
    EXPECT_EQ(basic(data_), "YTo=");
}

TEST_F(HttpProxyDataTest, BasicValueTooLongForTheBufferLeavesItEmpty) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    // "abcde:f" fits the buffer, its base64 does not.
    data_->set_proxy_name("abcde");
    data_->set_proxy_pwd("f");
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    data_->get_basic_auth(buf, sizeof(buf));
    EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](char c) { return c == 0; }));
    EXPECT_EQ(trace.count("base64Encode is larger"), 1U);
    // Not even the plain text fits: nothing of it stays behind.
    data_->set_proxy_pwd("secret");
    memset(buf, 'x', sizeof(buf));
    data_->get_basic_auth(buf, sizeof(buf));
    EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](char c) { return c == 0; }));
    data_->get_basic_auth(nullptr, 10);
    data_->get_basic_auth(buf, 0);
}

TEST_F(HttpProxyDataTest, TextsTooLongForTheirFieldsAreRefusedNotEmptied) {
    data_->set_proxy_name("alice");
    data_->set_proxy_pwd("secret");
    data_->set_proxy_addr("proxy.test");
    data_->set_proxy_name(std::string(64, 'n').c_str());
    data_->set_proxy_pwd(std::string(256, 'p').c_str());
    data_->set_proxy_addr(std::string(64, 'a').c_str());
    EXPECT_STREQ(data_->get_proxy_name(), "alice");
    char pwd[300];
    data_->get_proxy_pwd(pwd, sizeof(pwd));
    EXPECT_STREQ(pwd, "secret");
    EXPECT_STREQ(data_->get_proxy_domain(), "proxy.test");
    // NULL changes nothing either.
    data_->set_proxy_name(nullptr);
    data_->set_proxy_pwd(nullptr);
    data_->set_proxy_addr(nullptr);
    EXPECT_STREQ(data_->get_proxy_name(), "alice");
}

TEST_F(HttpProxyDataTest, ClearingLeavesNoByteOfTheOldSettings) {
    const char* pwd = "Zq7#unique-password";
    data_->set_proxy_name("alice-unique-name");
    data_->set_proxy_pwd(pwd);
    data_->set_proxy_addr("10.9.8.7");
    data_->set_proxy_port(8080);
    data_->set_local_addr(0x01020304);
    data_->clear_proxy_config();
    char out[64] = "x";
    data_->get_proxy_pwd(out, sizeof(out));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(data_->get_proxy_port(), 0);
    EXPECT_EQ(data_->get_proxy_addr(), 0U);
    EXPECT_EQ(data_->get_local_addr(), 0U);
    const auto* raw = reinterpret_cast<const char*>(data_);
    const std::string image(raw, sizeof(HttpProxyData));
    EXPECT_EQ(image.find("unique-password"), std::string::npos);
    EXPECT_EQ(image.find("unique-name"), std::string::npos);
}

TEST_F(HttpProxyDataTest, AShorterNewValueLeavesNoTailOfTheOldOne) {
    data_->set_proxy_pwd("old-password-Zq7#tail");
    data_->set_proxy_name("old-name-Wk4tail");
    data_->set_proxy_addr("old-host-Vb9tail.test");
    data_->set_proxy_pwd("ab");
    data_->set_proxy_name("cd");
    data_->set_proxy_addr("10.0.0.1");
    const auto* raw = reinterpret_cast<const char*>(data_);
    const std::string image(raw, sizeof(HttpProxyData));
    for (const char* tail : {"Zq7#tail", "Wk4tail", "Vb9tail"}) {
        EXPECT_EQ(image.find(tail), std::string::npos) << tail;
    }
    char pwd[16];
    data_->get_proxy_pwd(pwd, sizeof(pwd));
    EXPECT_STREQ(pwd, "ab");
    EXPECT_STREQ(data_->get_proxy_name(), "cd");
    EXPECT_EQ(data_->get_proxy_addr(), inet_addr("10.0.0.1"));
    // Storing a field's own text keeps it.
    data_->set_proxy_name(data_->get_proxy_name());
    data_->set_proxy_addr(data_->get_proxy_domain());
    EXPECT_STREQ(data_->get_proxy_name(), "cd");
    EXPECT_STREQ(data_->get_proxy_domain(), "10.0.0.1");
}

TEST_F(HttpProxyDataTest, ReleaseGivesAFreshInstance) {
    data_->set_proxy_name("alice");
    data_->set_proxy_port(1);
    data_->release_instance();
    EXPECT_EQ(HttpProxyData::m_proxy_data, nullptr);
    data_->release_instance();  // no instance: nothing
    data_ = HttpProxyData::get_instance();
    EXPECT_EQ(HttpProxyData::m_proxy_data, data_);
    EXPECT_STREQ(data_->get_proxy_name(), "");
    EXPECT_EQ(data_->get_proxy_port(), 0);
}

TEST_F(HttpProxyDataTest, OneInstanceForConcurrentFirstUse) {
    data_->release_instance();
    std::vector<std::thread> threads;
    std::vector<HttpProxyData*> seen(16);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = HttpProxyData::get_instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::set<HttpProxyData*>(seen.begin(), seen.end()).size(), 1U);
    data_ = seen[0];
}

TEST_F(HttpProxyDataTest, ConcurrentWritersAndReadersSeeWholeValues) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            data_->set_proxy_pwd(i % 2 ? "aaaaaaaaaaaa" : "bbbbbbbbbbbb");
            data_->set_proxy_name(i % 2 ? "user-a" : "user-b");
        }
        stop = true;
    });
    while (!stop) {
        char pwd[32];
        data_->get_proxy_pwd(pwd, sizeof(pwd));
        const std::string p = pwd;
        EXPECT_TRUE(p.empty() || p == "aaaaaaaaaaaa" || p == "bbbbbbbbbbbb") << p;
        char host[64];
        data_->copy_proxy_domain(host, sizeof(host));
    }
    writer.join();
}

}  // namespace
