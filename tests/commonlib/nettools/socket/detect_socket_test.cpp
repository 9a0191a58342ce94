// Detection sockets on real sockets: the factory, the probes as they appear
// on the wire (NPS, bare STUN against a real coturn, ICE, ICMP echo as
// root), answer matching, and the bind walk over occupied ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/socket/socket_factory.h"
#include "socket_test_util.h"
#include "support/coturn_fixture.h"
#include "support/trace_capture.h"
#include "zel/stun.h"

namespace {

// Checks detection sockets from the factory, or built directly, by comparing the bytes they
// produce with expected ones. BoundUdp supplies a peer, UdpTo a created probe socket aimed at it,
// RecvOne takes what arrived, and Be16 and Be32 read its fields in network order. The order of
// calls matters: peer before create, create before send_pkt, and check_response last, on the bytes
// of an answer. IcmpTest adds a raw socket that watches echo requests go by while the replies are
// read from the probing socket itself.
int BoundUdp(uint16_t port = 0) {
    return Bound(SOCK_DGRAM, port);
}

// One datagram (or raw packet) within timeout_ms; empty when none came.
std::vector<uint8_t> RecvOne(int fd, int timeout_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both end as an empty vector, so callers test only for
    // emptiness.
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> buf(2048);
    // 2048 bytes hold the 1200-byte probe whole; a longer datagram would be cut to the buffer
    // size.
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// The caller must make sure that off + 3 is inside b. Each byte is widened before its shift,
// because a byte of 0x80 or more moved up by 24 would overflow a signed int. Bytes 01 02 03 04
// give 0x01020304.
uint32_t Be32(const std::vector<uint8_t>& b, size_t off) {
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

// Kind and peer are set before create, which refuses a socket without a peer. ASSERT_TRUE works
// only in functions returning void, so a failed create is recorded here and the socket is still
// returned.
std::shared_ptr<DetectSocket> UdpTo(uint16_t port, uint32_t kind) {
    auto s = SocketFactory<DetectSocket>::get_socket("udp");
    s->set_packet_kind(kind);
    s->set_peer_addr(kLoopback, port);
    EXPECT_TRUE(s->create());
    return s;
}

TEST(SocketFactoryTest, NamesAndKinds) {
    TraceCapture trace;
    struct {
        const char* name;
        const char* type_str;
        uint32_t type;
    } const kinds[] = {{"udp", "udp", 2}, {"tcp", "tcp", 1}, {"icmp", "icmp", 11}};
    for (const auto& k : kinds) {
        auto s = SocketFactory<DetectSocket>::get_socket(k.name);
        ASSERT_TRUE(s) << k.name;
        EXPECT_EQ(k.type_str, s->get_type_str());
        EXPECT_EQ(k.type, s->get_type());
        EXPECT_EQ(0u, s->get_packet_kind());
        EXPECT_EQ(1200u, s->get_pkt_send_len());
        EXPECT_FALSE(s->get_sock_handle());
    }
    // Both temporaries live until the end of the statement, so two equal pointers could only mean
    // a shared object, not a reused address.
    EXPECT_NE(SocketFactory<DetectSocket>::get_socket("udp"), SocketFactory<DetectSocket>::get_socket("udp"));
    // Names are matched exactly: upper case and a trailing space are both refused with a null
    // pointer.
    for (const char* bad : {"UDP", "ip", "", "udp "}) {
        EXPECT_FALSE(SocketFactory<DetectSocket>::get_socket(bad)) << bad;
    }
    EXPECT_EQ(1u, trace.count("No socket found for UDP"));
    EXPECT_EQ(1u, trace.count("m_socket_registry[icmp]="));
    // Of the numbers tried, only 1 and 2 have names of their own; 0, 3 and 11 come out as icmp.
    EXPECT_EQ("icmp", DetectBase::get_protocol_str(0));
    EXPECT_EQ("tcp", DetectBase::get_protocol_str(1));
    EXPECT_EQ("udp", DetectBase::get_protocol_str(2));
    EXPECT_EQ("icmp", DetectBase::get_protocol_str(3));
    EXPECT_EQ("icmp", DetectBase::get_protocol_str(11));
}

TEST(DetectSocketTest, CreateNeedsAPeerAndReplacesTheOldDescriptor) {
    auto s = SocketFactory<DetectSocket>::get_socket("udp");
    {
        // The capture covers both refusals, with no peer and with port 0, and shows that neither
        // writes a trace line.
        TraceCapture trace;
        EXPECT_FALSE(s->create());
        s->set_peer_addr(kLoopback, 0);
        EXPECT_FALSE(s->create());
        EXPECT_EQ(0u, trace.lines().size());
    }
    s->set_peer_addr(kLoopback, 9);
    EXPECT_EQ("127.0.0.1", s->get_peer_str());
    // Holding this handle keeps the old descriptor open across the second create. That also keeps
    // its number in use, so the comparison with the second descriptor below cannot fail through
    // reuse.
    DetectSockHandle first = s->create();
    ASSERT_TRUE(first);
    const int fd1 = *first;
    EXPECT_NE(0, fcntl(fd1, F_GETFL) & O_NONBLOCK);
    DetectSockHandle second = s->create();
    ASSERT_TRUE(second);
    EXPECT_NE(fd1, *second);
    EXPECT_EQ(second, s->get_sock_handle());
    EXPECT_NE(-1, fcntl(fd1, F_GETFD));  // the old one stays open for its last holder
    first.reset();
    // With its last holder gone the descriptor is closed, and fcntl on a closed number returns -1.
    EXPECT_EQ(-1, fcntl(fd1, F_GETFD));
    // Datagram sockets are connected to the peer at once.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(0, getpeername(*second, reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_EQ(9, ntohs(peer.sin_port));
}

TEST(DetectSocketTest, GoldenBytesOfBothTemplates) {
    DetectSocketUDP s;
    s.build_nps_pkt();
    const uint8_t* p = s.pkt_buf();
    const std::vector<uint8_t> nps(p, p + DETECT_PKT_HEAD_LEN);
    // Random bytes at 2-3 and the test id at 20-23 are taken as drawn.
    std::vector<uint8_t> golden = {0xFF,    0x01,    nps[2], nps[3], 0x80, 0x70, 0xEC, 0xEC, 0x10, 0x00,    0x00,
                                   0x02,    0x21,    0x12,   0xA4,   0x42, 0x00, 0x00, 0x00, 0x00, nps[20], nps[21],
                                   nps[22], nps[23], 0x00,   0x00,   0x00, 0x00, 0x01, 0x00, 0x05, 0x78};
    golden.resize(DETECT_PKT_HEAD_LEN, 0);
    EXPECT_EQ(golden, nps);
    EXPECT_EQ(0, s.get_stun_mode());

    DetectSocketUDP t;
    t.build_stun_pkt();
    const uint8_t* q = t.pkt_buf();
    EXPECT_EQ(1, t.get_stun_mode());
    const std::vector<uint8_t> head(q, q + 8);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}), head);
    const std::vector<uint8_t> stun(q, q + 20);
    EXPECT_EQ(Be32(stun, 8) + 236, Be32(stun, 12));
    for (uint32_t i = 20; i < DETECT_PKT_BUF_LEN; ++i) ASSERT_EQ(0, q[i]) << i;
    // Building NPS after STUN leaves the STUN layout behind.
    t.build_nps_pkt();
    EXPECT_EQ(0xFF, t.pkt_buf()[0]);
    EXPECT_EQ(2, Be16(std::vector<uint8_t>(t.pkt_buf(), t.pkt_buf() + 12), 10));
}

TEST(DetectSocketTest, NpsProbeIs1200BytesOnTheWire) {
    Fd peer(BoundUdp());
    auto s = UdpTo(PortOf(peer.get()), DETECT_KIND_NPS);
    ASSERT_EQ(1200, s->send_pkt(0x01020304));
    const std::vector<uint8_t> p = RecvOne(peer.get());
    ASSERT_EQ(1200u, p.size());
    EXPECT_EQ(0xFF, p[0]);
    EXPECT_EQ(0x01, p[1]);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x70, 0xEC, 0xEC, 16}), std::vector<uint8_t>(p.begin() + 4, p.begin() + 9));
    EXPECT_EQ(2, Be16(p, 10));
    EXPECT_EQ(DETECT_PKT_MAGIC, Be32(p, 12));
    // The argument of send_pkt travels in bytes 16 to 19, high byte first; check_response reads it
    // back from there below.
    EXPECT_EQ(0x01020304u, Be32(p, 16));
    EXPECT_LT(Be32(p, 24), 10000u);  // the socket's own clock
    EXPECT_EQ(1, p[28]);
    EXPECT_EQ(0, p[29]);
    EXPECT_EQ(1400, Be16(p, 30));  // the length field says 1400
    for (size_t i = 32; i < p.size(); ++i) ASSERT_EQ(0, p[i]) << i;
    // A fresh test id and random bytes per probe.
    std::set<uint32_t> ids{Be32(p, 20)};
    // Each probe is received before the next is sent, so the ids are taken one by one. Together
    // with the first probe that makes five draws, and asking for more than three distinct ids
    // tolerates one repeat.
    for (int i = 0; i < 4; ++i) {
        s->send_pkt(1);
        ids.insert(Be32(RecvOne(peer.get()), 20));
    }
    EXPECT_GT(ids.size(), 3u);
    // The answer's sequence comes back from check_response.
    EXPECT_EQ(0x01020304u, s->check_response(p.data(), static_cast<int>(p.size())));
    // The sequence fills bytes 16 to 19, so a length of 19 cuts off its last byte and the result
    // is 0.
    EXPECT_EQ(0u, s->check_response(p.data(), 19));  // too short for it
}

TEST(DetectSocketTest, StunProbeIsABareBindingRequestThatCoturnAnswers) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    auto s = UdpTo(coturn.port(), DETECT_KIND_STUN);
    // The reply comes back to the port the request left from, so it is read from the probe's own
    // descriptor.
    const int fd = *s->get_sock_handle();
    // 0x80000001 has the top bit set and shows that all 32 bits of a sequence survive the round
    // trip.
    for (uint32_t seq : {7u, 0x80000001u, 12345u}) {
        ASSERT_EQ(20, s->send_pkt(seq));
        // The buffer is read after send_pkt, when it holds the request just sent with this round's
        // sequence in it.
        const uint8_t* req = s->pkt_buf();
        EXPECT_EQ(0x00, req[0]);
        EXPECT_EQ(0x01, req[1]);
        // A length field of 0 means no attributes: the 20-byte header is the whole message.
        EXPECT_EQ(0, req[2] | req[3]);
        const std::vector<uint8_t> sent(req, req + 20);
        const std::vector<uint8_t> reply = RecvOne(fd, 3000);
        ASSERT_TRUE(stun_is_binding_success_for(sent, reply)) << "seq " << seq;
        // A STUN server copies the transaction id of the request into its answer, which is what
        // ties a reply to one probe.
        EXPECT_EQ(seq, s->check_response(reply.data(), static_cast<int>(reply.size())));
    }
}

TEST(DetectSocketTest, IceProbeNeedsCredentials) {
    Fd peer(BoundUdp());
    auto s = UdpTo(PortOf(peer.get()), DETECT_KIND_ICE);
    {
        TraceCapture trace;
        // This has to run before the credentials are stored below: without them the build fails,
        // send_pkt returns -1 and the peer gets nothing.
        EXPECT_EQ(-1, s->send_pkt(0));
        EXPECT_EQ(1u, trace.count("ice_build error"));
        EXPECT_TRUE(RecvOne(peer.get(), 100).empty());
    }
    // The structs start zeroed, so the bytes behind each copied string stay 0.
    StunIceInfo local{};
    StunIceInfo remote{};
    std::strcpy(local.ufrag, "lufr");
    std::strcpy(local.pwd, "local-password");
    std::strcpy(remote.ufrag, "rufr");
    std::strcpy(remote.pwd, "remote-password");
    // The credentials go into a table outside the socket. The socket is not told the key, yet its
    // next send succeeds.
    ASSERT_EQ(0, DREM_StunSetLocalIceInfo("stun_audio_7", &local));
    ASSERT_EQ(0, DREM_StunSetRemoteIceInfo("stun_audio_7", &remote));
    const int n = s->send_pkt(0);
    // 36 is the 16-byte private header plus the 20-byte STUN header, so a longer packet carries at
    // least one attribute.
    ASSERT_GT(n, 36);
    const std::vector<uint8_t> p = RecvOne(peer.get());
    ASSERT_EQ(static_cast<size_t>(n), p.size());
    EXPECT_EQ(0xFF, p[0]);                         // the private media header first
    EXPECT_EQ(DETECT_PKT_MAGIC, Be32(p, 16 + 4));  // then the Binding Request
    // The table outlives this test, so the entry is removed for tests that run later in the
    // process.
    DREM_StunClearIceInfo("stun_audio_7");
}

TEST(DetectSocketTest, UnknownUdpKindSendsNothing) {
    Fd peer(BoundUdp());
    auto s = UdpTo(PortOf(peer.get()), 4);
    // An unknown kind gives 0, while a missing handle or missing credentials give -1.
    EXPECT_EQ(0, s->send_pkt(1));
    EXPECT_TRUE(RecvOne(peer.get(), 100).empty());
    // Bytes 16 to 19 would read as sequence 9 in the NPS layout, so the 0 below comes from the
    // kind and not from the content.
    const uint8_t answer[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(0u, s->check_response(answer, sizeof answer));
}

TEST(DetectSocketTest, WithoutAHandleNothingIsSent) {
    TraceCapture trace;
    for (const char* name : {"udp", "tcp", "icmp"}) {
        auto s = SocketFactory<DetectSocket>::get_socket(name);
        s->set_packet_kind(DETECT_KIND_NPS);
        // create was not called, so there is no handle; each of the three types returns -1 and
        // logs one line.
        EXPECT_EQ(-1, s->send_pkt(3)) << name;
    }
    EXPECT_EQ(3u, trace.count("sock is null"));
}

TEST(DetectSocketTest, TcpConnectsToTheProxyWhenOneIsSet) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // Once the socket listens, the kernel completes the handshake by itself, so the connect needs
    // no accept running beside it.
    ASSERT_EQ(0, listen(listener, 2));
    auto s = SocketFactory<DetectSocket>::get_socket("tcp");
    // The peer has another address and port than the listener, so a connection arriving there can
    // only have used the proxy setting.
    s->set_peer_addr(0x7F000002, 9);  // nobody there
    s->set_proxy(kLoopback, PortOf(listener));
    ASSERT_TRUE(s->create());
    // The result is not checked; what counts is the connection that reaches the listener.
    s->send_pkt(0);  // a connect for a stream socket
    pollfd p{listener, POLLIN, 0};
    // A listening socket becomes readable when a connection waits, so the accept below does not
    // block.
    ASSERT_EQ(1, poll(&p, 1, 2000));
    const int conn = accept(listener, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    close(conn);
    close(listener);
}

TEST(DetectSocketTest, IcmpChecksumKnownVector) {
    // RFC 1071's example: the one's complement sum is 0xDDF2.
    const uint8_t data[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // The words 0001, F203, F4F5 and F6F7 add up to 0x2DDF0; the carry 2 is added back to give
    // 0xDDF2, whose complement is 0x220D.
    EXPECT_EQ(static_cast<uint16_t>(~0xDDF2), detect_icmp_checksum(data, sizeof data));
    const uint8_t odd[] = {0x01};
    // A last odd byte counts as the high half of a word, so 01 is summed as 0x0100.
    EXPECT_EQ(static_cast<uint16_t>(~0x0100), detect_icmp_checksum(odd, sizeof odd));
}

TEST(DetectSocketTest, IcmpEchoBuilderGoldenBytes) {
    uint8_t req[DETECT_ICMP_REQ_LEN];
    // The buffer starts as 0xAA, so a byte the builder leaves out shows up in the comparisons.
    std::memset(req, 0xAA, sizeof req);
    detect_icmp_build_echo(req, 0x1234, 0xFFFE, 0x01020304);
    const uint8_t head[12] = {0x08, 0x00, 0, 0, 0x12, 0x34, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04};
    for (size_t k = 0; k < sizeof head; ++k) {
        if (k == 2 || k == 3) continue;  // the checksum
        EXPECT_EQ(head[k], req[k]) << k;
    }
    // The payload runs from byte 12 to 43, each byte being '0' plus its index: 48 + 12 is 0x3C and
    // 48 + 43 is 0x5B.
    EXPECT_EQ(0x3C, req[12]);
    EXPECT_EQ(0x5B, req[43]);
    for (uint32_t k = 12; k < DETECT_ICMP_REQ_LEN; ++k) EXPECT_EQ('0' + k, req[k]) << k;
    // A message that contains its own checksum sums to 0xFFFF, so the complement is 0; a receiver
    // verifies it the same way.
    EXPECT_EQ(0, detect_icmp_checksum(req, DETECT_ICMP_REQ_LEN));
    // The checksum as computed with its own field 0.
    uint8_t zeroed[DETECT_ICMP_REQ_LEN];
    std::memcpy(zeroed, req, sizeof zeroed);
    zeroed[2] = zeroed[3] = 0;
    EXPECT_EQ(detect_icmp_checksum(zeroed, DETECT_ICMP_REQ_LEN), static_cast<uint16_t>((req[2] << 8) | req[3]));
}

// Opens the sniffer before the probing socket exists, so no request of the test can pass unseen.
// Raw sockets see the ICMP traffic of other programs as well, so both readers filter by the
// request id of icmp_.
class IcmpTest : public ::testing::Test {
protected:
    void SetUp() override {
        sniffer_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        ASSERT_GE(sniffer_, 0) << "raw sockets need root";
        // The factory returns the base type; the cast is needed to reach get_request_id.
        icmp_ = std::dynamic_pointer_cast<DetectSocketICMP>(SocketFactory<DetectSocket>::get_socket("icmp"));
        ASSERT_TRUE(icmp_);
        icmp_->set_peer_addr(kLoopback, 1);  // the port only marks the peer as set
        ASSERT_TRUE(icmp_->create());
    }
    void TearDown() override { close(sniffer_); }

    // The next echo request of our socket that the sniffer sees (ICMP bytes).
    std::vector<uint8_t> NextRequest() {
        // The bound keeps foreign traffic from holding the test forever: after 50 packets that do
        // not match, the result is empty.
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> p = RecvOne(sniffer_);
            if (p.empty()) return {};
            // The low four bits of the first byte give the IPv4 header length in 32-bit words, so
            // 5 means 20 bytes.
            const size_t h = (p[0] & 0x0F) * 4u;
            // The identifier and sequence lie within the first 8 ICMP bytes, so a shorter packet
            // is skipped before they are read. Type 8 is an echo request.
            if (p.size() < h + 8 || p[h] != 8) continue;
            std::vector<uint8_t> icmp(p.begin() + static_cast<long>(h), p.end());
            if (Be16(icmp, 4) == icmp_->get_request_id()) return icmp;
        }
        return {};
    }
    // The next echo reply to this socket, with its IPv4 header. A raw
    // socket also sees the replies of other tests pinging in parallel.
    std::vector<uint8_t> NextReply() {
        const int fd = *icmp_->get_sock_handle();
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> p = RecvOne(fd);
            if (p.empty()) return {};
            const size_t h = (p[0] & 0x0F) * 4u;
            // Type 0 is an echo reply. The packet is returned with its IPv4 header because
            // check_response takes it in that form.
            if (p.size() >= h + 8 && p[h] == 0 && Be16(p, h + 4) == icmp_->get_request_id()) return p;
        }
        return {};
    }

    int sniffer_ = -1;
    std::shared_ptr<DetectSocketICMP> icmp_;
};

TEST_F(IcmpTest, EchoRequestsOnTheWireAndTheirReplies) {
    // An argument of 0 takes the next running sequence and another value is used as it is, so the
    // calls 0, 0, 7, 0 send the sequences 0, 1, 7, 2.
    ASSERT_EQ(44, icmp_->send_pkt(0));
    ASSERT_EQ(44, icmp_->send_pkt(0));
    ASSERT_EQ(44, icmp_->send_pkt(7));
    ASSERT_EQ(44, icmp_->send_pkt(0));  // the running sequence did not move for 7
    for (uint16_t seq : {0, 1, 7, 2}) {
        const std::vector<uint8_t> req = NextRequest();
        ASSERT_EQ(44u, req.size());
        EXPECT_EQ(8, req[0]);
        EXPECT_EQ(0, req[1]);
        EXPECT_EQ(0, detect_icmp_checksum(req.data(), 44));  // verifies over all 44 bytes
        EXPECT_EQ(seq, Be16(req, 6));
        EXPECT_LT(Be32(req, 8), 10000u);
        for (uint32_t k = 12; k < 44; ++k) EXPECT_EQ('0' + k, req[k]) << k;
    }
    std::vector<uint32_t> answered;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> reply = NextReply();
        ASSERT_FALSE(reply.empty());
        answered.push_back(icmp_->check_response(reply.data(), static_cast<int>(reply.size())));
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 7, 2}), answered);
}

TEST_F(IcmpTest, RepliesThatDoNotMatchAreRefused) {
    TraceCapture trace;
    ASSERT_EQ(44, icmp_->send_pkt(5));
    std::vector<uint8_t> reply = NextReply();
    // 28 is a 20-byte IPv4 header and the 8-byte ICMP header, enough for the bytes changed below.
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(5u, icmp_->check_response(reply.data(), static_cast<int>(reply.size())));
    const size_t h = (reply[0] & 0x0F) * 4u;
    std::vector<uint8_t> other = reply;
    other[h + 4] ^= 0xFF;  // another socket's identifier
    EXPECT_EQ(0u, icmp_->check_response(other.data(), static_cast<int>(other.size())));
    other = reply;
    other[h] = 8;  // a request, not a reply
    EXPECT_EQ(0u, icmp_->check_response(other.data(), static_cast<int>(other.size())));
    // The ICMP part needs 12 bytes, up to the end of the time field; h + 11 is one byte short.
    EXPECT_EQ(0u, icmp_->check_response(reply.data(), static_cast<int>(h + 11)));
    EXPECT_EQ(0u, icmp_->check_response(reply.data(), 0));
    // Each refusal logs its own reason: one wrong id, one wrong type and two short lengths. The
    // valid reply at the start adds to none of them.
    EXPECT_EQ(1u, trace.count("req_id is invalid"));
    EXPECT_EQ(1u, trace.count("pkt_type is invalid(8)"));
    EXPECT_EQ(2u, trace.count("pkt_len is small"));
}

TEST(IcmpIdTest, EverySocketDrawsItsOwnIdentifier) {
    std::set<uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        auto s = std::dynamic_pointer_cast<DetectSocketICMP>(SocketFactory<DetectSocket>::get_socket("icmp"));
        ids.insert(s->get_request_id());
    }
    // Identifiers can coincide by chance, so one repeat among the eight draws is accepted.
    EXPECT_GT(ids.size(), 6u);
}

}  // namespace
