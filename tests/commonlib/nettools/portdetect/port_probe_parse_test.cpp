// Answer checks of the UDP and ICMP probes on crafted datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "commonlib/nettools/portdetect/port_detect_icmp.h"
#include "commonlib/nettools/portdetect/port_detect_udp.h"
#include "support/trace_capture.h"

namespace {

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// The transaction ID of the request just built in the probe's buffer.
std::vector<uint8_t> last_id(PortDetectUDP& probe) {
    return {probe.buffer() + 8, probe.buffer() + 20};
}

std::vector<uint8_t> response(const std::vector<uint8_t>& id, uint16_t type = 0x0101, uint32_t cookie = 0x2112A442) {
    // Header and a 12-byte mapped-address attribute, built in place (g++ 12
    // warns falsely about growing a 20-byte vector at -O2).
    std::vector<uint8_t> r(32, 0);
    r[0] = static_cast<uint8_t>(type >> 8);
    r[1] = static_cast<uint8_t>(type);
    r[4] = static_cast<uint8_t>(cookie >> 24);
    r[5] = static_cast<uint8_t>(cookie >> 16);
    r[6] = static_cast<uint8_t>(cookie >> 8);
    r[7] = static_cast<uint8_t>(cookie);
    std::memcpy(r.data() + 8, id.data(), 12);
    // A mapped-address attribute after the header is not read.
    static const uint8_t kMapped[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4};
    std::memcpy(r.data() + 20, kMapped, sizeof kMapped);
    r[3] = 12;
    return r;
}

int check(PortDetectUDP& probe, const std::vector<uint8_t>& answer, int len = -1) {
    std::memcpy(probe.buffer(), answer.data(), answer.size());
    return probe.is_stun_response(len < 0 ? static_cast<int>(answer.size()) : len);
}

}  // namespace

TEST(UdpProbeAnswer, RequestIsABareBindingRequest) {
    auto probe = std::make_shared<PortDetectUDP>(loopback(), 3478, 2);
    probe->stun_request_send();  // no socket: built and kept, not sent
    const uint8_t* b = probe->buffer();
    const uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
    const std::vector<uint8_t> id = last_id(*probe);
    probe->stun_request_send();
    EXPECT_NE(last_id(*probe), id) << "each request gets a fresh transaction ID";
}

TEST(UdpProbeAnswer, CraftedAnswers) {
    TraceCapture trace;
    auto probe = std::make_shared<PortDetectUDP>(loopback(), 3478, 2);
    std::vector<std::vector<uint8_t>> ids;
    for (int i = 0; i < 11; ++i) {
        probe->stun_request_send();
        ids.push_back(last_id(*probe));
    }
    std::vector<uint8_t> unknown(12, 0x5A);

    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        int len;
        int want;
    };
    const Case cases[] = {
        {"answer to the latest request", response(ids[10]), -1, 1},
        {"answer to the tenth-latest request", response(ids[1]), -1, 1},
        {"answer to the eleventh-latest request", response(ids[0]), -1, 0},
        {"unknown transaction ID", response(unknown), -1, 0},
        {"Binding Error Response", response(ids[10], 0x0111), -1, 0},
        {"Binding Request echoed back", response(ids[10], 0x0001), -1, 0},
        {"wrong magic cookie", response(ids[10], 0x0101, 0x2112A443), -1, 0},
        {"19 bytes that start like an answer", response(ids[10]), 19, 0},
        {"header only", response(ids[10]), 20, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(check(*probe, c.answer, c.len), c.want) << c.name;
    EXPECT_GE(trace.count("[udp_detect] TransactionID failed"), 2u);
    EXPECT_GE(trace.count("[udp_detect] BindResponse failed:"), 2u);
    EXPECT_GE(trace.count("[udp_detect] Cookie failed:"), 1u);
}

TEST(UdpProbeAnswer, IdWithZeroBytesMatches) {
    auto probe = std::make_shared<PortDetectUDP>(loopback(), 3478, 2);
    for (int tries = 0; tries < 2000; ++tries) {
        probe->stun_request_send();
        const std::vector<uint8_t> id = last_id(*probe);
        if (std::find(id.begin(), id.end(), 0) == id.end()) continue;
        EXPECT_EQ(check(*probe, response(id)), 1);
        return;
    }
    FAIL() << "no transaction ID with a zero byte in 2000 draws";
}

namespace {

// An IPv4 datagram carrying an ICMP message; ihl in 32-bit words.
std::vector<uint8_t> icmp_datagram(uint8_t type, uint16_t id, uint16_t seq, int ihl = 5, size_t payload = 36) {
    std::vector<uint8_t> d(static_cast<size_t>(ihl) * 4, 0);
    d[0] = static_cast<uint8_t>(0x40 | ihl);
    d[9] = 1;
    std::vector<uint8_t> icmp(8 + payload, 0);
    icmp[0] = type;
    icmp[4] = static_cast<uint8_t>(id >> 8);
    icmp[5] = static_cast<uint8_t>(id);
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

int check(PortDetectICMP& probe, const std::vector<uint8_t>& d, int len = -1) {
    std::memcpy(probe.buffer(), d.data(), d.size());
    return probe.is_icmp_response(len < 0 ? static_cast<int>(d.size()) : len);
}

}  // namespace

TEST(IcmpProbeAnswer, CraftedReplies) {
    TraceCapture trace;
    auto probe = std::make_shared<PortDetectICMP>(loopback(), 443, 11);
    const uint16_t id = probe->get_icmp_id();
    const uint16_t seq = probe->get_icmp_seq();
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        int len;
        int want;
    };
    const Case cases[] = {
        {"reply to echo 0", icmp_datagram(0, id, seq), -1, 1},
        {"reply to echo 5", icmp_datagram(0, id, static_cast<uint16_t>(seq + 5)), -1, 1},
        {"sequence base + 6 counts", icmp_datagram(0, id, static_cast<uint16_t>(seq + 6)), -1, 1},
        {"sequence base + 7", icmp_datagram(0, id, static_cast<uint16_t>(seq + 7)), -1, 0},
        {"sequence below the base", icmp_datagram(0, id, static_cast<uint16_t>(seq - 1)), -1, 0},
        {"another probe's identifier", icmp_datagram(0, static_cast<uint16_t>(id + 1), seq), -1, 0},
        {"an echo request", icmp_datagram(8, id, seq), -1, 0},
        {"destination unreachable", icmp_datagram(3, id, seq), -1, 0},
        {"IP options before the reply", icmp_datagram(0, id, seq, 7), -1, 1},
        {"IP header plus 11 bytes", icmp_datagram(0, id, seq), 31, 0},
        {"IP header plus 12 bytes", icmp_datagram(0, id, seq), 32, 1},
        {"header length beyond the datagram", icmp_datagram(0, id, seq, 15, 0), 40, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check(*probe, c.datagram, c.len), c.want) << c.name;
    EXPECT_GE(trace.count("[icmp_detect] pkt_len is small("), 2u);
    EXPECT_GE(trace.count("[icmp_detect] pkt_type is invalid("), 2u);
    EXPECT_GE(trace.count("[icmp_detect] req_id is invalid("), 1u);
    EXPECT_GE(trace.count("[icmp_detect] seq_no is invalid("), 2u);
}

TEST(IcmpProbeAnswer, SequenceWindowWrapsAtTheTop) {
    // Echoes whose sequence wrapped past 65535 still match their probe.
    auto probe = std::make_shared<PortDetectICMP>(loopback(), 443, 11);
    const uint16_t seq = probe->get_icmp_seq();
    for (uint16_t k = 0; k <= 6; ++k) {
        EXPECT_EQ(check(*probe, icmp_datagram(0, probe->get_icmp_id(), static_cast<uint16_t>(seq + k))), 1) << k;
    }
}

TEST(IcmpProbe, HoldersForEchoesOneToFive) {
    auto probe = std::make_shared<PortDetectICMP>(loopback(), 443, 11);
    EXPECT_EQ(probe->get_child(0), nullptr);
    EXPECT_EQ(probe->get_child(6), nullptr);
    for (uint32_t i = 1; i <= 5; ++i) {
        ASSERT_NE(probe->get_child(i), nullptr);
        EXPECT_EQ(probe->get_child(i)->get_status(), PORT_DETECT_IDLE);
    }
    EXPECT_NE(probe->get_child(1), probe->get_child(2));
}

TEST(PortProbe, NoSocketForPortZero) {
    // Even ICMP, which uses no port, needs one to get a socket.
    auto probe = std::make_shared<PortDetectICMP>(loopback(), 0, 11);
    probe->detect_start(PORT_DETECT_NET_MODE);
    EXPECT_EQ(probe->get_status(), PORT_DETECT_IDLE);
    probe->stop_and_join();
}

TEST(PortProbe, RuntimeWithoutFrequency) {
    auto probe = std::make_shared<PortDetectUDP>(loopback(), 3478, 2);
    probe->set_freq_for_test(0);
    EXPECT_EQ(probe->get_runtime_win(), 0xFFFFFFFFu);
}
