// The tunnel against a scripted proxy: the answers real proxies will not
// give on demand.
#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/httptunnel/http_tunnel_asyn.h"
#include "commonlib/nettools/httptunnel/http_tunnel_runtime.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_adapter/drem_os_seam.h"
#include "support/ntlm_acceptor.h"
#include "support/proxy_fixtures.h"
#include "support/scratch_dir.h"
#include "support/trace_capture.h"
#include "tunnel_test_util.h"
#include "zel/http_proxy_data.h"

namespace {

using Pieces = std::vector<std::string>;
// Nothing has to listen here; the number just goes into the CONNECT text, and the scripted proxy
// plays the target as well.
constexpr uint16_t kTargetPort = 7777;
// The tunnel looks for the phrase as well as the status: a bare "200 OK" is not accepted.
const char* const kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Runs the clock fast while a test waits out the tunnel's time-out.
class FastClock {
public:
    FastClock() {
        drem_seam::UseManualClock(1000000);
        thread_ = std::thread([this] {
            while (!stop_) {
                drem_seam::AdvanceClock(10);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~FastClock() {
        stop_ = true;
        thread_.join();
        drem_seam::UseRealClock();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TunnelScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = HttpProxyData::get_instance();
        settings_->set_proxy_name("alice");
        settings_->set_proxy_pwd("s3cret");
    }
    void TearDown() override { settings_->clear_proxy_config(); }

    // One tunnel to host through a proxy that answers with pieces.
    tagNET_TOOLS_E_ERROR run(const Pieces& pieces, const char* host = "127.0.0.2",
                             std::vector<std::string>* requests = nullptr, std::string* after = nullptr) {
        ScriptedProxy proxy([&](const std::string&, size_t index) { return index == 0 ? pieces : Pieces{}; });
        EXPECT_TRUE(proxy.ok());
        Fd fd(connect_tcp("127.0.0.1", proxy.port()));
        EXPECT_GE(fd.get(), 0);
        const tagNET_TOOLS_E_ERROR code =
            http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), host, kTargetPort);
        if (after != nullptr) {
            *after = read_for(fd.get(), 64, 300);
        }
        if (requests != nullptr) {
            *requests = proxy.requests();
        }
        return code;
    }

    HttpProxyData* settings_ = nullptr;
};

TEST_F(TunnelScriptedTest, BasicConnectAnswersMapToTunnelCodes) {
    struct Case {
        const char* what;
        Pieces pieces;
        tagNET_TOOLS_E_ERROR code;
    } cases[] = {
        {"established", {kEstablished}, NET_TOOLS_E_SUCCESS},
        {"any letter case", {"HTTP/1.1 200 CONNECTION ESTABLISHED\r\n\r\n"}, NET_TOOLS_E_SUCCESS},
        {"HTTP/1.0 with a header",
         {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n"},
         NET_TOOLS_E_SUCCESS},
        {"split across reads", {"HTTP/1.1 200 Conn", "ection estab", "lished\r\n", "\r\n"}, NET_TOOLS_E_SUCCESS},
        {"200 OK is not the phrase", {"HTTP/1.0 200 OK\r\n\r\n"}, NET_TOOLS_E_OTHER},
        {"blocked list", {"HTTP/1.1 403 openproxy_blocked_url_list\r\nContent-Length: 0\r\n\r\n"}, NET_TOOLS_E_BLOCKED},
        {"unauthorized", {"HTTP/1.1 403 Unauthorized\r\n\r\n"}, NET_TOOLS_E_AUTH_REFUSED},
        {"unauthorized, lower case", {"HTTP/1.1 403 unauthorized\r\n\r\n"}, NET_TOOLS_E_AUTH_REFUSED},
        {"407 page",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope"},
         NET_TOOLS_E_OTHER},
        {"chunked 407 page",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\nnope\r\n0\r\n\r\n"},
         NET_TOOLS_E_OTHER},
        {"403 other", {"HTTP/1.1 403 Access violation\r\n\r\n"}, NET_TOOLS_E_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.pieces), c.code);
    }
}

TEST_F(TunnelScriptedTest, BasicRequestCarriesTheCredentialsAndAHostLine) {
    std::vector<std::string> requests;
    ASSERT_EQ(run({kEstablished}, "127.0.0.2", &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0],
              "CONNECT 127.0.0.2:7777 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
              "Proxy-Connection: Keep-Alive\r\nHost: 127.0.0.2:7777\r\nUser-Agent: Orvani-Desktop\r\n\r\n");
}

TEST_F(TunnelScriptedTest, LongestCredentialsGoWholeIntoTheBasicValue) {
    const std::string user(63, 'u');
    const std::string pwd(255, 'p');
    settings_->set_proxy_name(user.c_str());
    settings_->set_proxy_pwd(pwd.c_str());
    std::vector<std::string> requests;
    ASSERT_EQ(run({kEstablished}, "target.example", &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 1U);
    const std::string value = header_value(requests[0], "Proxy-Authorization");
    ASSERT_EQ(value.substr(0, 6), "Basic ");
    EXPECT_EQ(b64_decode(value.substr(6)), user + ":" + pwd);
}

TEST_F(TunnelScriptedTest, WithoutUserNameThePlainRequestIsNotSentButNtlm) {
    ScratchDir dir;
    use_ntlm_user_file(dir.file("users"), "TESTDOM:alice:Secret1\n");
    settings_->set_proxy_name("");
    std::vector<std::string> requests;
    // A proxy that wants no authentication accepts the negotiate CONNECT.
    ASSERT_EQ(run({kEstablished}, "127.0.0.2", &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].find("\r\nHost:"), std::string::npos);
    const std::string value = header_value(requests[0], "Proxy-Authorization");
    ASSERT_EQ(value.substr(0, 5), "NTLM ");
    EXPECT_EQ(b64_decode(value.substr(5)).substr(0, 8), std::string("NTLMSSP\0", 8));
}

TEST_F(TunnelScriptedTest, BytesAfterTheHeaderBelongToTheTarget) {
    struct Case {
        const char* what;
        Pieces pieces;
    } cases[] = {
        {"same segment", {"HTTP/1.1 200 Connection established\r\n\r\nWELCOME"}},
        {"header longer than the buffer",
         {"HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(3000, 'x') + "\r\n\r\nWELCOME"}},
        {"header of exactly 1200 bytes",
         {"HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(1200 - 47, 'x') + "\r\n\r\nWELCOME"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string after;
        EXPECT_EQ(run(c.pieces, "127.0.0.2", nullptr, &after), NET_TOOLS_E_SUCCESS);
        EXPECT_EQ(after, "WELCOME");
    }
}

TEST_F(TunnelScriptedTest, ClientBytesAfterTheTunnelReachTheTarget) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    Fd fd(connect_tcp("127.0.0.1", proxy.port()));
    ASSERT_EQ(http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), "127.0.0.2", kTargetPort),
              NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(send(fd.get(), "ping", 4, 0), 4);
    for (int i = 0; i < 100 && proxy.trailing() != "ping"; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(proxy.trailing(), "ping");
}

TEST_F(TunnelScriptedTest, NonPublicDottedTargetSendsNothing) {
    const char* targets[] = {"192.168.1.10", "10.0.0.1", "127.0.0.1", "172.16.5.5"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        std::vector<std::string> requests;
        EXPECT_EQ(run({kEstablished}, target, &requests), NET_TOOLS_E_SUCCESS);
        EXPECT_TRUE(requests.empty());
    }
    std::vector<std::string> requests;
    EXPECT_EQ(run({kEstablished}, "intranet.test", &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].substr(0, 40), "CONNECT intranet.test:7777 HTTP/1.1\r\nPro");
}

TEST_F(TunnelScriptedTest, HostThatWouldChangeTheRequestIsRefused) {
    const std::string tooLong(256, 'h');
    const char* hosts[] = {"evil.test\r\nX-Injected: 1", "evil.test\n", "a\tb", "nul\x7f", "", tooLong.c_str()};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        std::vector<std::string> requests;
        EXPECT_EQ(run({kEstablished}, host, &requests), NET_TOOLS_E_PARAM);
        EXPECT_TRUE(requests.empty());
    }
    EXPECT_EQ(http_tunnel_proxy_connect(nullptr, 0, nullptr, kTargetPort), NET_TOOLS_E_PARAM);
    // The longest host that fits is used.
    std::vector<std::string> requests;
    EXPECT_EQ(run({kEstablished}, std::string(255, 'h').c_str(), &requests), NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(requests.size(), 1U);
}

TEST_F(TunnelScriptedTest, BadSocketsAreReportedBeforeAnythingIsSent) {
    EXPECT_EQ(http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(-1), "127.0.0.2", kTargetPort),
              NET_TOOLS_E_INVALID_SOCK);
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    // A descriptor number that is not open.
    const int closed = 999999;
    EXPECT_EQ(http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(closed), "127.0.0.2", kTargetPort),
              NET_TOOLS_E_SOCK_MODE);
    EXPECT_EQ(trace.count("ioctlsocket unblock is error ret="), 1U);
}

TEST_F(TunnelScriptedTest, SilentOrClosedProxyTimesOut) {
    FastClock clock;
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_EQ(run({}), NET_TOOLS_E_TIMEOUT);
    EXPECT_EQ(trace.count("conntect timeout! lasterr("), 1U);
    // A proxy that closes the connection ends the wait at once, with the
    // same code, instead of after the remaining reads.
    EXPECT_EQ(run({ScriptedProxy::kClose}), NET_TOOLS_E_TIMEOUT);
    EXPECT_EQ(trace.count("conntect timeout! lasterr("), 1U);
    EXPECT_EQ(trace.count("proxy closed the connection local_port="), 1U);
}

TEST_F(TunnelScriptedTest, ProxyClosingBeforeAnsweringEndsTheWaitInRealTime) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({ScriptedProxy::kClose}), NET_TOOLS_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

int g_recv_fd = -1;
int recv_from_global(char* buffer, int length) {
    return static_cast<int>(recv(g_recv_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT));
}

TEST_F(TunnelScriptedTest, ReceiveFunctionReadsTheAnswers) {
    ScriptedProxy proxy([](const std::string&, size_t) {
        return Pieces{"HTTP/1.1 200 Connection", " established\r\n\r\nAFTER"};
    });
    Fd fd(connect_tcp("127.0.0.1", proxy.port()));
    g_recv_fd = fd.get();
    EXPECT_EQ(http_tunnel_proxy_connect(&recv_from_global, static_cast<uint32_t>(fd.get()), "127.0.0.2", kTargetPort),
              NET_TOOLS_E_SUCCESS);
    EXPECT_EQ(read_for(fd.get(), 5, 300), "AFTER");
}

// ------------------------------------------------------------------ NTLM

// The server side of NTLM played by the squid helper with its own users.
class NtlmProxyScript {
public:
    NtlmProxyScript(const std::string& users_file, Pieces (*shape)(const std::string& challenge))
        : helper_(ZEL_SQUID_NTLM_HELPER, users_file), shape_(shape) {}
    bool ok() const { return helper_.ok(); }

    Pieces operator()(const std::string& request, size_t index) {
        const std::string value = header_value(request, "Proxy-Authorization");
        const std::string token = value.substr(0, 5) == "NTLM " ? value.substr(5) : std::string();
        tokens_.push_back(token);
        const std::string answer = helper_.ask((index == 0 ? "YR " : "KK ") + token);
        if (answer.substr(0, 3) == "TT ") {
            return shape_(answer.substr(3));
        }
        if (answer.substr(0, 2) == "AF") {
            return {kEstablished};
        }
        return {"HTTP/1.1 403 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
    }
    const std::vector<std::string>& tokens() const { return tokens_; }

private:
    NtlmHelperClient helper_;
    Pieces (*shape_)(const std::string&);
    std::vector<std::string> tokens_;
};

Pieces plain_challenge(const std::string& challenge) {
    return {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + challenge +
            "\r\nContent-Length: 0\r\n\r\n"};
}

// A challenge split inside its token, then a page in three pieces.
Pieces split_challenge_with_page(const std::string& challenge) {
    const std::string page(3047, 'p');
    const std::string head =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/html\r\n"
        "Proxy-Authenticate: NTLM " +
        challenge + "\r\nContent-Length: 3047\r\nConnection: keep-alive\r\n\r\n";
    const size_t cut = head.find("NTLM ") + 20;
    return {head.substr(0, cut), head.substr(cut), page.substr(0, 1000), page.substr(1000, 1000), page.substr(2000)};
}

// The challenge with a chunked page: extensions, a trailer, and pieces that
// end inside the framing.
Pieces chunked_challenge_with_page(const std::string& challenge) {
    const std::string head =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/html\r\n"
        "Proxy-Authenticate: NTLM " +
        challenge + "\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    return {head, "400;name=\"a b\"\r\n" + std::string(0x400, 'p'), "\r\n1",
            "f\r\n" + std::string(0x1F, 'q') + "\r\n0\r\nX-Trailer: done\r\n", "\r\n"};
}

struct BadChunkedPage {
    const char* what;
    const char* status;
    const char* coding;
    std::string body;
};

const std::vector<BadChunkedPage>& bad_chunked_pages() {
    static const std::vector<BadChunkedPage> pages = {
        {"no size", "HTTP/1.1", "chunked", "\r\nabc\r\n0\r\n\r\n"},
        {"size not hex", "HTTP/1.1", "chunked", "zz\r\nabc\r\n0\r\n\r\n"},
        {"size beyond 64 bits", "HTTP/1.1", "chunked", "1ffffffffffffffff\r\n"},
        {"text after the size", "HTTP/1.1", "chunked", "3 abc\r\nabc\r\n0\r\n\r\n"},
        {"LF alone ends the size line", "HTTP/1.1", "chunked", "3\nabc\r\n0\r\n\r\n"},
        {"control byte in an extension", "HTTP/1.1", "chunked", std::string("3;x\x7f\r\nabc\r\n0\r\n\r\n")},
        {"size line too long", "HTTP/1.1", "chunked", "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n"},
        {"data longer than its size", "HTTP/1.1", "chunked", "3\r\nabcd\r\n0\r\n\r\n"},
        {"LF alone in the trailer", "HTTP/1.1", "chunked", "0\r\nX-T: 1\n\r\n"},
        {"trailer too long", "HTTP/1.1", "chunked", "0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n"},
        {"last coding not chunked", "HTTP/1.1", "chunked, gzip", "3\r\nabc\r\n0\r\n\r\n"},
        {"coding in HTTP/1.0", "HTTP/1.0", "chunked", "3\r\nabc\r\n0\r\n\r\n"},
    };
    return pages;
}

// The challenge with bad page N, then a 200 that must not be taken for the
// answer to anything.
template <size_t N>
Pieces bad_chunked_challenge(const std::string& challenge) {
    const BadChunkedPage& page = bad_chunked_pages()[N];
    return {std::string(page.status) + " 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + challenge +
                "\r\nTransfer-Encoding: " + page.coding + "\r\n\r\n",
            page.body, kEstablished};
}

template <size_t... N>
std::vector<Pieces (*)(const std::string&)> bad_chunked_shapes(std::index_sequence<N...>) {
    return {&bad_chunked_challenge<N>...};
}

Pieces lower_case_challenge(const std::string& challenge) {
    return {"HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: ntlm " + challenge +
            "\r\nContent-Length: 0\r\n\r\n"};
}

Pieces refuse_negotiate(const std::string&) {
    return {"HTTP/1.1 403 Unauthorized\r\n\r\n"};
}

Pieces empty_challenge(const std::string&) {
    return {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM =\r\nContent-Length: 0\r\n\r\n"};
}

class TunnelNtlmScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_ntlm_user_file(dir_.file("client"), "TESTDOM:alice:Secret1\n");
        right_ = dir_.write("right", "TESTDOM:alice:Secret1\n");
        wrong_ = dir_.write("wrong", "TESTDOM:alice:Secret2\n");
        HttpProxyData::get_instance()->set_proxy_addr("127.0.0.1");
    }
    void TearDown() override { HttpProxyData::get_instance()->clear_proxy_config(); }

    tagNET_TOOLS_E_ERROR run(NtlmProxyScript& script, std::vector<std::string>* requests = nullptr) {
        EXPECT_TRUE(script.ok());
        ScriptedProxy proxy([&](const std::string& r, size_t i) { return script(r, i); });
        Fd fd(connect_tcp("127.0.0.1", proxy.port()));
        const tagNET_TOOLS_E_ERROR code =
            http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), "127.0.0.2", kTargetPort);
        if (requests != nullptr) {
            *requests = proxy.requests();
        }
        return code;
    }

    ScratchDir dir_;
    std::string right_, wrong_;
};

TEST_F(TunnelNtlmScriptedTest, FullHandshakeOnOneConnection) {
    NtlmProxyScript script(right_, plain_challenge);
    std::vector<std::string> requests;
    ASSERT_EQ(run(script, &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].substr(0, 35), "CONNECT 127.0.0.2:7777 HTTP/1.1\r\nPr");
    EXPECT_NE(requests[0].find("\r\nUser-Agent: Orvani-Desktop\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n"),
              std::string::npos);
    for (const std::string& r : requests) {
        EXPECT_EQ(r.find("\r\nHost:"), std::string::npos);
    }
    ASSERT_EQ(script.tokens().size(), 2U);
    EXPECT_EQ(b64_decode(script.tokens()[0])[8], 1);
    EXPECT_EQ(b64_decode(script.tokens()[1])[8], 3);
}

TEST_F(TunnelNtlmScriptedTest, AnswersToTheNtlmSteps) {
    struct Case {
        const char* what;
        bool rightPassword;
        Pieces (*shape)(const std::string&);
        tagNET_TOOLS_E_ERROR code;
    } cases[] = {
        {"challenge split and a page to consume", true, split_challenge_with_page, NET_TOOLS_E_SUCCESS},
        {"wrong password: 403 after the authenticate token", false, plain_challenge, NET_TOOLS_E_AUTH_REFUSED},
        {"403 after the negotiate token", true, refuse_negotiate, NET_TOOLS_E_NTLM_REFUSED},
        {"lower-case challenge header", true, lower_case_challenge, NET_TOOLS_E_OTHER},
        {"empty challenge", true, empty_challenge, NET_TOOLS_E_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NtlmProxyScript script(c.rightPassword ? right_ : wrong_, c.shape);
        EXPECT_EQ(run(script), c.code);
    }
}

// The trace tells each step of an exchange, so a stalled or failed tunnel
// can be followed from its log alone.
TEST_F(TunnelNtlmScriptedTest, TraceFollowsEveryStateChange) {
    struct Case {
        const char* what;
        Pieces (*shape)(const std::string&);
        tagNET_TOOLS_E_ERROR code;
        std::vector<std::string> changes;
    } cases[] = {
        {"full handshake",
         plain_challenge,
         NET_TOOLS_E_SUCCESS,
         {"initial -> type1-sent", "type1-sent -> challenge-received", "challenge-received -> connect-sent",
          "connect-sent -> established"}},
        {"403 after the negotiate token",
         refuse_negotiate,
         NET_TOOLS_E_NTLM_REFUSED,
         {"initial -> type1-sent", "type1-sent -> failed", "failed -> initial"}},
        {"empty challenge",
         empty_challenge,
         NET_TOOLS_E_OTHER,
         {"initial -> type1-sent", "type1-sent -> challenge-received", "challenge-received -> failed",
          "failed -> initial"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        ASSERT_TRUE(trace.started());
        NtlmProxyScript script(right_, c.shape);
        EXPECT_EQ(run(script), c.code);
        std::vector<std::string> changes;
        for (const std::string& line : trace.lines()) {
            const size_t at = line.find("tunnel state ");
            if (at != std::string::npos) {
                const size_t from = at + 13;
                changes.push_back(line.substr(from, line.find(" local_port=", from) - from));
            }
        }
        EXPECT_EQ(changes, c.changes);
    }
}

TEST_F(TunnelNtlmScriptedTest, ChunkedPageIsReadToItsEndBeforeTheNextConnect) {
    NtlmProxyScript script(right_, chunked_challenge_with_page);
    std::vector<std::string> requests;
    ASSERT_EQ(run(script, &requests), NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(requests.size(), 2U);
    ASSERT_EQ(script.tokens().size(), 2U);
    EXPECT_EQ(b64_decode(script.tokens()[1])[8], 3);
}

// A page whose end cannot be found fails the tunnel at once: no type-3
// request follows it, and the 200 after it is never taken as an answer.
TEST_F(TunnelNtlmScriptedTest, MalformedChunkedPageFailsTheTunnel) {
    constexpr size_t kPages = 12;
    ASSERT_EQ(bad_chunked_pages().size(), kPages);
    const auto shapes = bad_chunked_shapes(std::make_index_sequence<kPages>());
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    for (size_t i = 0; i < kPages; ++i) {
        SCOPED_TRACE(bad_chunked_pages()[i].what);
        NtlmProxyScript script(right_, shapes[i]);
        std::vector<std::string> requests;
        EXPECT_EQ(run(script, &requests), NET_TOOLS_E_OTHER);
        EXPECT_EQ(requests.size(), 1U);
    }
    EXPECT_EQ(trace.count("proxy answer body is malformed"), kPages);
}

TEST_F(TunnelNtlmScriptedTest, NoPasswordOrTokenReachesTheTrace) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    NtlmProxyScript script(right_, plain_challenge);
    ASSERT_EQ(run(script), NET_TOOLS_E_SUCCESS);

    HttpProxyData* settings = HttpProxyData::get_instance();
    const std::string pwd = "Pw-d0-not-log";
    settings->set_proxy_name("alice");
    settings->set_proxy_pwd(pwd.c_str());
    std::vector<std::string> basicRequests;
    ScriptedProxy basic([](const std::string&, size_t) { return Pieces{kEstablished}; });
    {
        Fd fd(connect_tcp("127.0.0.1", basic.port()));
        ASSERT_EQ(http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), "127.0.0.2", kTargetPort),
                  NET_TOOLS_E_SUCCESS);
    }
    basicRequests = basic.requests();
    ASSERT_EQ(basicRequests.size(), 1U);

    std::vector<std::string> secrets = {pwd, b64_encode("alice:" + pwd),
                                        header_value(basicRequests[0], "Proxy-Authorization").substr(6), "Secret1"};
    for (const std::string& token : script.tokens()) {
        // Any 16 characters of a token would be enough to find it.
        secrets.push_back(token.substr(token.size() / 2, 16));
    }
    const std::vector<std::string> lines = trace.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(trace.count("http connect auth mode is"), 2U);
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// A short status line would bring the challenge token into the first 64
// characters that the answer lines show.
std::string g_challenge;

Pieces short_status_challenge(const std::string& challenge) {
    g_challenge = challenge;
    return {"HTTP/1.1 407 A\r\nProxy-Authenticate: NTLM " + challenge + "\r\nContent-Length: 0\r\n\r\n"};
}

Pieces short_status_lower_case_challenge(const std::string& challenge) {
    g_challenge = challenge;
    return {"HTTP/1.1 407 A\r\nproxy-authenticate: ntlm " + challenge + "\r\nContent-Length: 0\r\n\r\n"};
}

TEST_F(TunnelNtlmScriptedTest, ChallengeTokensStayOutOfTheTrace) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    std::vector<std::string> tokens;
    {
        NtlmProxyScript script(right_, short_status_challenge);
        ASSERT_EQ(run(script), NET_TOOLS_E_SUCCESS);
        tokens.push_back(g_challenge);
    }
    {
        NtlmProxyScript script(right_, short_status_lower_case_challenge);
        ASSERT_EQ(run(script), NET_TOOLS_E_OTHER);
        tokens.push_back(g_challenge);
    }
    // A challenge in answer to the last CONNECT, here a Basic one.
    const std::string basicToken = "TlRMTVNTUAACAAAADAAMADAAAAA1gpniSecondChallenge";
    HttpProxyData::get_instance()->set_proxy_name("alice");
    HttpProxyData::get_instance()->set_proxy_pwd("s3cret");
    ScriptedProxy proxy([&](const std::string&, size_t) {
        return Pieces{"HTTP/1.1 407 A\r\nProxy-Authenticate: NTLM " + basicToken + "\r\n\r\n"};
    });
    {
        Fd fd(connect_tcp("127.0.0.1", proxy.port()));
        ASSERT_EQ(http_tunnel_proxy_connect(nullptr, static_cast<uint32_t>(fd.get()), "127.0.0.2", kTargetPort),
                  NET_TOOLS_E_OTHER);
    }
    tokens.push_back(basicToken);

    // The lines are still written, up to the scheme of the challenge.
    EXPECT_EQ(trace.count("http_connect response need auth "), 1U);
    EXPECT_EQ(trace.count("http_connect response error "), 2U);
    EXPECT_EQ(trace.count("HTTP/1.1 407 A\r"), 3U);
    EXPECT_EQ(trace.count("Proxy-Authenticate: NTLM"), 2U);
    EXPECT_EQ(trace.count("proxy-authenticate: ntlm"), 1U);
    for (const std::string& token : tokens) {
        ASSERT_GE(token.size(), 12U);
        for (const std::string& line : trace.lines()) {
            EXPECT_EQ(line.find(token.substr(0, 12)), std::string::npos) << line;
        }
    }
}

// ------------------------------------------------------------------ asynchronous form

struct Results {
    std::mutex mutex;
    std::condition_variable cv;
    // Filled by worker threads, so access goes through mutex while any worker can still report.
    std::vector<std::pair<uint32_t, tagNET_TOOLS_E_ERROR>> got;

    bool wait_for(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
};
// The callback has no context argument, so the results of all asynchronous tests meet here and
// SetUp has to empty them.
Results g_results;

void on_result(uint32_t fd, tagNET_TOOLS_E_ERROR code) {
    std::lock_guard<std::mutex> lock(g_results.mutex);
    g_results.got.emplace_back(fd, code);
    g_results.cv.notify_all();
}

void on_result_then_stop(uint32_t fd, tagNET_TOOLS_E_ERROR code) {
    // A host that shuts the tools down from inside its callback.
    http_tunnel_stop_workers();
    on_result(fd, code);
}

class TunnelAsynTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_results.mutex);
        g_results.got.clear();
        HttpProxyData* settings = HttpProxyData::get_instance();
        settings->set_proxy_name("alice");
        settings->set_proxy_pwd("s3cret");
        settings->set_proxy_addr("127.0.0.1");
    }
    void TearDown() override {
        http_tunnel_stop_workers();
        HttpProxyData::get_instance()->clear_proxy_config();
    }

    // Starts a worker that tunnels fd to host; its start result.
    static int start(const Fd& fd, HttpTunnelResultFunc callback, const char* host = "127.0.0.2") {
        return http_tunnel_proxy_connect_asyn(nullptr, static_cast<uint32_t>(fd.get()), host, kTargetPort, callback);
    }
};

TEST_F(TunnelAsynTest, WorkerConnectsToTheProxyAndReports) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    HttpProxyData::get_instance()->set_proxy_port(proxy.port());
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(start(fd, &on_result), 0);
    ASSERT_TRUE(g_results.wait_for(1, 5000));
    EXPECT_EQ(g_results.got[0].first, static_cast<uint32_t>(fd.get()));
    EXPECT_EQ(g_results.got[0].second, NET_TOOLS_E_SUCCESS);
    ASSERT_EQ(proxy.requests().size(), 1U);
    EXPECT_EQ(proxy.requests()[0].substr(0, 23), "CONNECT 127.0.0.2:7777 ");
}

TEST_F(TunnelAsynTest, RefusedArgumentsStartNothing) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    EXPECT_NE(http_tunnel_proxy_connect_asyn(nullptr, 3, "127.0.0.2", kTargetPort, nullptr), 0);
    EXPECT_NE(http_tunnel_proxy_connect_asyn(nullptr, 3, nullptr, kTargetPort, &on_result), 0);
    EXPECT_EQ(trace.count("para func is null"), 1U);
    EXPECT_FALSE(g_results.wait_for(1, 100));
}

TEST_F(TunnelAsynTest, WithoutAProxyAddressNothingIsConnected) {
    // Address 0 would be this machine.
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    HttpProxyData::get_instance()->clear_proxy_config();
    HttpProxyData::get_instance()->set_proxy_name("alice");
    HttpProxyData::get_instance()->set_proxy_port(proxy.port());
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(start(fd, &on_result), 0);
    ASSERT_TRUE(g_results.wait_for(1, 5000));
    EXPECT_EQ(g_results.got[0].second, NET_TOOLS_E_OTHER);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(TunnelAsynTest, StopEndsRunningWorkersWhichStillReport) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{}; });
    HttpProxyData::get_instance()->set_proxy_port(proxy.port());
    Fd a(socket(AF_INET, SOCK_STREAM, 0));
    Fd b(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(start(a, &on_result), 0);
    ASSERT_EQ(start(b, &on_result, "target.test"), 0);
    usleep(200000);
    const auto start = std::chrono::steady_clock::now();
    http_tunnel_stop_workers();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Joined: both have reported by now.
    std::lock_guard<std::mutex> lock(g_results.mutex);
    ASSERT_EQ(g_results.got.size(), 2U);
    for (const auto& result : g_results.got) {
        EXPECT_EQ(result.second, NET_TOOLS_E_TIMEOUT);
    }
}

TEST_F(TunnelAsynTest, StopFromInsideTheCallbackDoesNotHang) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    HttpProxyData::get_instance()->set_proxy_port(proxy.port());
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(start(fd, &on_result_then_stop), 0);
    ASSERT_TRUE(g_results.wait_for(1, 5000));
    EXPECT_EQ(g_results.got[0].second, NET_TOOLS_E_SUCCESS);
}

TEST_F(TunnelAsynTest, ManyWorkersAllReport) {
    ScriptedProxy proxy([](const std::string&, size_t) { return Pieces{kEstablished}; });
    HttpProxyData::get_instance()->set_proxy_port(proxy.port());
    std::vector<std::unique_ptr<Fd>> fds;
    for (int i = 0; i < 8; ++i) {
        fds.push_back(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM, 0)));
        ASSERT_EQ(start(*fds.back(), &on_result), 0);
    }
    ASSERT_TRUE(g_results.wait_for(8, 20000));
    for (const auto& result : g_results.got) {
        EXPECT_EQ(result.second, NET_TOOLS_E_SUCCESS);
    }
}

}  // namespace
