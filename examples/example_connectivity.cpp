// Connectivity and port detection: the example starts a TCP listener and a
// UDP echo responder on 127.0.0.1, picks one TCP and one UDP port with
// nobody behind them, and asks the library which of the four answer, first
// with the message-driven connectivity check (zel_any_port_detect_new),
// then with the threaded any-port check (zel_any_port_detect).
#include "zel/nettools.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

using namespace std::chrono_literals;

// Answers a STUN Binding Request with a Binding Success Response carrying
// the same transaction id (all the threaded port check accepts), and echoes
// any other datagram (any packet back is an answer to the connectivity
// check).
void answer_datagram(int fd) {
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01) {
        // Success response: type 0x0101, no attributes, the request's
        // cookie and transaction id (bytes 4 to 19).
        buf[0] = 0x01;
        buf[1] = 0x01;
        buf[2] = 0x00;
        buf[3] = 0x00;
        ::sendto(fd, buf, 20, 0, reinterpret_cast<sockaddr*>(&from), len);
    } else if (n >= 0) {
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

struct Target {
    const char* what;
    uint16_t port;
    uint8_t trans;
    bool open;  // what the check must report
};

// Called on a thread of the library; the record lives only during the call.
example::Result<std::vector<PortDetectItem>> g_connectivity;
void on_connectivity(PortDetectResult* result) {
    g_connectivity.set(result->items);
}

example::Result<AnyPortResult> g_ports;
void on_ports(void* result) {
    g_ports.set(*static_cast<AnyPortResult*>(result));
}

bool connectivity_check(const std::vector<Target>& targets) {
    PortDetectRequest request;
    request.sn = 1;
    request.callback = on_connectivity;
    for (const Target& t : targets) {
        PortDetectItem item{};
        item.port = t.port;
        item.trans = t.trans;
        item.detect_type = ZEL_PORT_DETECT_STUN;  // UDP: a bare STUN Binding Request
        item.addr = "127.0.0.1";
        request.items.push_back(item);
    }
    if (zel_any_port_detect_new(&request) != 0) {
        std::printf("zel_any_port_detect_new refused the request\n");
        return false;
    }
    // A run ends once every target answered, or at most about 5 s after it started.
    const auto items = g_connectivity.wait(10s);
    if (!items || items->size() != targets.size()) {
        std::printf("connectivity check: no report\n");
        return false;
    }
    bool right = true;
    for (size_t i = 0; i < targets.size(); ++i) {
        const bool open = (*items)[i].result == 1;
        std::printf("  connectivity %s %-22s port %5u: %s\n", zel_get_trans_protocol_type_str(targets[i].trans),
                    targets[i].what, targets[i].port, open ? "open" : "closed");
        right = right && open == targets[i].open;
    }
    return right;
}

bool port_check(const std::vector<Target>& targets) {
    // One group of up to four entries; addresses are 4 bytes in network order.
    PortDetectInfo info;
    std::memset(&info, 0, sizeof info);
    info.group_num = 1;
    info.raw_result = 0;  // report the compact AnyPortResult table
    info.group[0].count = static_cast<int32_t>(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        PortDetectEntry& e = info.group[0].entry[i];
        const in_addr_t addr = inet_addr("127.0.0.1");
        std::memcpy(e.addr, &addr, sizeof addr);
        e.port = targets[i].port;
        e.transport = targets[i].trans;
    }
    if (zel_any_port_detect(2, &info, on_ports) != 0) {
        std::printf("zel_any_port_detect did not start\n");
        return false;
    }
    const auto table = g_ports.wait(10s);
    if (!table) {
        std::printf("port check: no report\n");
        return false;
    }
    bool right = table->group_num == 1 && table->group[0].count == static_cast<int32_t>(targets.size());
    for (size_t i = 0; right && i < targets.size(); ++i) {
        const bool open = table->group[0].open[i] == 1;
        std::printf("  port check   %s %-22s port %5u: %s\n", zel_get_trans_protocol_type_str(targets[i].trans),
                    targets[i].what, targets[i].port, open ? "open" : "closed");
        right = open == targets[i].open;
    }
    return right;
}

}  // namespace

int main() {
    uint16_t listener_port = 0;
    const example::Fd listener = example::bind_loopback(SOCK_STREAM, &listener_port);
    const example::LoopbackServer responder(SOCK_DGRAM, answer_datagram);
    if (!listener.ok() || responder.port() == 0) {
        std::printf("could not open the loopback peers\n");
        return 1;
    }
    const std::vector<Target> targets = {
        {"listener", listener_port, ZEL_PORT_DETECT_TCP, true},
        {"(nobody)", example::unused_port(SOCK_STREAM), ZEL_PORT_DETECT_TCP, false},
        {"STUN responder", responder.port(), ZEL_PORT_DETECT_UDP, true},
        {"(nobody)", example::unused_port(SOCK_DGRAM), ZEL_PORT_DETECT_UDP, false},
    };

    // The runtime (message module, receive thread, timers) must be up
    // before a connectivity check starts.
    if (zel_net_tools_init() != 0) {
        std::printf("zel_net_tools_init failed\n");
        return 1;
    }
    const bool connectivity = connectivity_check(targets);
    const bool ports = port_check(targets);
    // Ends what still runs (the port check's probes wind down after the report).
    zel_net_tools_uninit();

    std::printf("connectivity check %s, port check %s\n", connectivity ? "right" : "WRONG", ports ? "right" : "WRONG");
    return connectivity && ports ? 0 : 1;
}
