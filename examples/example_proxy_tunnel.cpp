// A TCP connection through an HTTP proxy with Basic authentication. The
// example runs its own small CONNECT proxy on 127.0.0.1, which accepts the
// user "alice" with the password "secret" and connects the tunnel to an
// echo server of the example. The library sends the CONNECT; the host then
// uses the socket as a plain connection to the target.
//
// The target is named by host name ("echo.example", which the proxy maps to
// its loopback echo server): for a dotted private address such as
// 127.0.0.1 the library sends no CONNECT at all and reports success, since
// such an address is taken to be reachable without the proxy.
#include "zel/nettools_proxy.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "loopback.h"

namespace {

constexpr char kTargetName[] = "echo.example";
constexpr char kExpectedAuth[] = "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret

// One client at a time: reads the CONNECT request, checks the credentials
// and the target name, answers, and relays bytes both ways until one side
// closes.
class ConnectProxy {
public:
    explicit ConnectProxy(uint16_t target_port) : target_port_(target_port) {}
    uint16_t port() const { return server_.port(); }

private:
    void reply(int fd, const char* text) { ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

    void serve(example::Fd client) {
        std::string request;
        char buf[4096];
        while (!server_.stopping() && request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            if (!example::wait_for(client.get(), POLLIN, 50)) {
                continue;
            }
            const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            request.append(buf, static_cast<size_t>(n));
        }
        const std::string target = "CONNECT " + std::string(kTargetName) + ":" + std::to_string(target_port_) + " ";
        if (request.rfind(target, 0) != 0) {
            reply(client.get(), "HTTP/1.1 403 Forbidden\r\n\r\n");
            return;
        }
        if (request.find(kExpectedAuth) == std::string::npos) {
            reply(client.get(),
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"example\"\r\n\r\n");
            return;
        }
        const example::Fd upstream = example::connect_loopback(target_port_);
        if (!upstream.ok()) {
            reply(client.get(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        }
        reply(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd both[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        while (!server_.stopping()) {
            if (::poll(both, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (both[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(both[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(both[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
            }
        }
    }

    const uint16_t target_port_;
    // Last, so that its thread starts with the members above in place and
    // ends before they go.
    example::LoopbackServer server_{SOCK_STREAM,
                                    [this](int fd) { serve(example::Fd(::accept(fd, nullptr, nullptr))); }};
};

// Sends text over the tunnel (the library left the socket non-blocking)
// and reads the echo back.
std::string round_trip(int fd, const std::string& text) {
    if (!example::wait_for(fd, POLLOUT, 2000) ||
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        return "";
    }
    std::string back;
    char buf[256];
    while (back.size() < text.size() && example::wait_for(fd, POLLIN, 2000)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        back.append(buf, static_cast<size_t>(n));
    }
    return back;
}

}  // namespace

int main() {
    example::TcpEcho echo;
    ConnectProxy proxy(echo.port());
    if (echo.port() == 0 || proxy.port() == 0) {
        std::printf("could not open the loopback peers\n");
        return 1;
    }
    std::printf("proxy on 127.0.0.1:%u, target %s:%u\n", proxy.port(), kTargetName, echo.port());

    // A user name selects Basic authentication.
    if (zel_http_set_proxy("alice", "secret", "127.0.0.1", proxy.port()) != 0) {
        std::printf("zel_http_set_proxy refused the settings\n");
        return 1;
    }
    example::Fd fd = example::connect_loopback(proxy.port());
    const uint32_t code = zel_http_proxy_connect(fd.get(), kTargetName, echo.port());
    const std::string text = "hello through the tunnel";
    const std::string back = code == NET_TOOLS_E_SUCCESS ? round_trip(fd.get(), text) : "";
    std::printf("CONNECT as alice: code %u, sent \"%s\", echoed \"%s\"\n", code, text.c_str(), back.c_str());

    // The proxy serves one client at a time: closing the tunnel ends it.
    fd = example::Fd();

    // A wrong password: the proxy answers 407, which the tunnel reports as
    // NET_TOOLS_E_OTHER (14 is kept for a "403 unauthorized" answer).
    zel_http_set_proxy("alice", "wrong", "127.0.0.1", proxy.port());
    example::Fd refused_fd = example::connect_loopback(proxy.port());
    const uint32_t refused = zel_http_proxy_connect(refused_fd.get(), kTargetName, echo.port());
    std::printf("CONNECT with a wrong password: code %u\n", refused);

    // Any NULL field clears the stored settings (and wipes the password).
    zel_http_set_proxy(nullptr, nullptr, nullptr, 0);
    const bool right = code == NET_TOOLS_E_SUCCESS && back == text && refused == NET_TOOLS_E_OTHER;
    std::printf("proxy tunnel %s\n", right ? "right" : "WRONG");
    return right ? 0 : 1;
}
