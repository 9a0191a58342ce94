// The echo server on loopback: its answers byte by byte, the history of a
// client's data packets, what it refuses, and its thread and socket.
#include "commonlib/nettools/bwdetect/detect_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/thread_count.h"
#include "support/trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Probe fields are big-endian on the wire. Each high byte is widened to uint32_t before its shift,
// because a byte of 0x80 or more moved up by 24 as an int would reach the sign bit. There is no
// bounds check: b must hold at least at + 4 bytes.
uint32_t be32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The cast to uint8_t drops the high byte: 0x0101 is written as 01 01, and 1086 (0x043E) as 04 3E.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The defaults make a packet the server answers, so a test sets just the fields it is about.
// RefusesWhatIsNoProbe fills this struct by position, so reordering the members would silently
// change its cases.
struct Probe {
    uint16_t type = DETECT_PKT_TYPE_DATA;
    uint32_t seq = 0;
    uint32_t test_id = 0x01020304;
    size_t len = 1310;
    uint8_t version = 16;
    uint32_t magic = 0x2112A442;
};

// A probe packet as a client builds it; every byte past the fields carries
// a pattern, so that what the server leaves alone can be checked.
Bytes build(const Probe& p) {
    Bytes b(p.len);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    // Below 32 bytes the fields written further down would not fit, so such a packet is pure
    // pattern: byte 0 is 3, byte 1 is 10. The 20-byte case of RefusesWhatIsNoProbe is built this
    // way.
    if (p.len < 32) return b;
    b[0] = 0xFF;
    b[1] = 0x01;
    b[8] = p.version;
    put16(b, 10, p.type);
    put32(b, 12, p.magic);
    put32(b, 16, p.seq);
    put32(b, 20, p.test_id);
    // The four bytes at 24 are where the answer carries the server's time, and byte 29 is where it
    // carries the number of history pairs. Both go out as zero.
    put32(b, 24, 0);
    b[28] = 4;
    b[29] = 0;
    // The length counts the bytes after the 224-byte header: 1310 gives 1086 and 224 gives 0. A
    // len from 32 to 223 wraps, so the 223-byte case carries 65535.
    put16(b, 30, static_cast<uint16_t>(p.len - 224));
    return b;
}

class Client {
public:
    // Connecting a datagram socket sends nothing. It fixes the peer, so send() needs no address
    // and recv() takes datagrams from the server's port alone. Each Client also gets a local port
    // of its own, which matters because the server keeps histories per client.
    explicit Client(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Client() { close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& b) { ::send(m_fd, b.data(), b.size(), 0); }
    // The next answer; empty when none comes within timeout_ms.
    Bytes recv(int timeout_ms = 1000) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout makes poll return 0. A socket error, such as a port nobody listens on, wakes
        // poll too; recv then returns -1 and the resize below turns that into an empty answer as
        // well.
        if (poll(&p, 1, timeout_ms) != 1) return {};
        // 2048 bytes is also the longest packet these tests send; a longer datagram would be cut
        // to this size.
        Bytes b(2048);
        const ssize_t n = ::recv(m_fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Works with one packet in flight. An answer that arrives after the timeout stays queued on
    // the socket and would be taken for the answer to the next question.
    Bytes ask(const Probe& p) {
        send(build(p));
        return recv();
    }

private:
    int m_fd = -1;
};

class DetectServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another process can take the port between its choice and the bind, hence up to five
        // tries. m_port stays 0 until a start succeeds, which is what the loop and the assertion
        // after it test.
        for (int i = 0; i < 5 && m_port == 0; ++i) {
            const uint16_t port = free_udp_port();
            if (DetectServer::get_instance()->start_server(port) == DETECT_SERVER_OK) m_port = port;
        }
        ASSERT_NE(0, m_port);
    }
    // Runs even when SetUp failed, so stop_server is then called with no server started.
    void TearDown() override { DetectServer::get_instance()->stop_server(); }

    // Reads the sequence half of the history pairs. Pair i has its sequence at 32 + 8i and its
    // time at 36 + 8i, so eight pairs fill bytes 32 to 95 and end just before the status at 96.
    // The result is in slot order, not in order of age. The answer must be non-empty, since byte
    // 29 is read unchecked.
    static std::vector<uint32_t> history_seqs(const Bytes& answer) {
        std::vector<uint32_t> out;
        for (uint8_t i = 0; i < answer[29]; ++i) out.push_back(be32(answer, 32 + 8u * i));
        return out;
    }

    uint16_t m_port = 0;
};

TEST_F(DetectServerTest, StartCodes) {
    DetectServer* server = DetectServer::get_instance();
    TraceCapture trace;
    EXPECT_EQ(DETECT_SERVER_RUNNING, server->start_server(m_port));
    EXPECT_EQ(1u, trace.count("server already started!"));
    // The fixture's server has to stop first, so that the codes below come from starts made while
    // nothing is running.
    server->stop_server();
    EXPECT_EQ(DETECT_SERVER_BAD_PORT, server->start_server(0));
    EXPECT_EQ(1u, trace.count("server_port is zero!"));
    // One past the largest port, which would become 0 if it were cut to 16 bits.
    EXPECT_EQ(DETECT_SERVER_BAD_PORT, server->start_server(65536));
    // A port that someone else holds cannot be bound.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
    // back. The holder stays open across the start below, which keeps that port taken.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len));
    EXPECT_EQ(DETECT_SERVER_NO_SOCKET, server->start_server(ntohs(a.sin_port)));
    close(holder);
    // The socket of the stopped run is closed: its port binds again.
    EXPECT_EQ(DETECT_SERVER_OK, server->start_server(m_port));
    // A return code alone does not show a working thread, so the restarted server must also answer
    // a probe.
    Client client(m_port);
    EXPECT_FALSE(client.ask(Probe{}).empty());
}

TEST_F(DetectServerTest, AnswersEachTypeInPlace) {
    struct Case {
        uint16_t type;
        uint16_t answer;
        size_t len;
    } cases[] = {
        {DETECT_PKT_TYPE_AUTH, DETECT_PKT_TYPE_AUTH_ANSWER, 1200},
        {DETECT_PKT_TYPE_END, DETECT_PKT_TYPE_END_ANSWER, 1310},
        {DETECT_PKT_TYPE_DATA, DETECT_PKT_TYPE_DATA_ANSWER, 1310},
        {DETECT_PKT_TYPE_DATA, DETECT_PKT_TYPE_DATA_ANSWER, 224},
        {DETECT_PKT_TYPE_DATA, DETECT_PKT_TYPE_DATA_ANSWER, 2048},
    };
    Client client(m_port);
    // The lengths include both ends: 224 is a header with no payload, for which the payload
    // comparison covers an empty range, and 2048 fills the client's receive buffer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Probe p;
        p.type = c.type;
        p.seq = 5;
        p.len = c.len;
        const Bytes sent = build(p);
        client.send(sent);
        const Bytes got = client.recv();
        ASSERT_EQ(c.len, got.size());
        EXPECT_EQ(c.answer, be16(got, 10));
        // Head, magic, sequence, test id, level and length are the client's.
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, sent.begin()));
        EXPECT_TRUE(std::equal(got.begin() + 12, got.begin() + 24, sent.begin() + 12));
        EXPECT_EQ(sent[28], got[28]) << "level";
        EXPECT_EQ(be16(sent, 30), be16(got, 30)) << "length";
        EXPECT_TRUE(std::equal(got.begin() + 224, got.end(), sent.begin() + 224)) << "the payload";
        if (c.type == DETECT_PKT_TYPE_AUTH) {
            // The request has the pattern here, starting with 227 at byte 32, so a zero can only
            // have been written by the server.
            EXPECT_EQ(0u, be32(got, 32)) << "every token is accepted";
            EXPECT_TRUE(std::equal(got.begin() + 36, got.begin() + 224, sent.begin() + 36));
        }
        if (c.type == DETECT_PKT_TYPE_END) {
            EXPECT_TRUE(std::equal(got.begin() + 32, got.begin() + 224, sent.begin() + 32));
        }
        if (c.type == DETECT_PKT_TYPE_DATA) {
            // Byte 96 left the client as 163, so this zero too comes from the server.
            EXPECT_EQ(0u, be32(got, 96)) << "status";
        }
    }
}

TEST_F(DetectServerTest, HistoryOfTheEightDataPacketsBefore) {
    Client client(m_port);
    std::vector<Bytes> answers;
    for (uint32_t seq = 1; seq <= 10; ++seq) {
        Probe p;
        p.seq = seq;
        answers.push_back(client.ask(p));
        ASSERT_FALSE(answers.back().empty()) << seq;
    }
    EXPECT_TRUE(history_seqs(answers[0]).empty());
    // answers[k] belongs to sequence k + 1 and lists packets before it, not the packet itself:
    // answers[1] answers sequence 2 and shows 1.
    EXPECT_EQ((std::vector<uint32_t>{1}), history_seqs(answers[1]));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), history_seqs(answers[8]));
    // The ninth packet took slot 0 again.
    EXPECT_EQ((std::vector<uint32_t>{9, 2, 3, 4, 5, 6, 7, 8}), history_seqs(answers[9]));
    // A pair's time is the time the server stamped into that packet's answer.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(be32(answers[i], 24), be32(answers[8], 36 + 8 * i)) << i;
    // Not strictly greater, since two answers may be stamped with the same time.
    for (size_t i = 1; i < answers.size(); ++i) EXPECT_GE(be32(answers[i], 24), be32(answers[i - 1], 24));
    // Control packets leave the history alone.
    Probe auth;
    auth.type = DETECT_PKT_TYPE_AUTH;
    ASSERT_FALSE(client.ask(auth).empty());
    Probe next;
    next.seq = 11;
    // Sequence 10 took slot 1 after its answer was made, so it shows up here. The auth probe had
    // sequence 0; had it been recorded, slot 2 would hold 0 instead of 3.
    EXPECT_EQ((std::vector<uint32_t>{9, 10, 3, 4, 5, 6, 7, 8}), history_seqs(client.ask(next)));
}

TEST_F(DetectServerTest, RefusesWhatIsNoProbe) {
    TraceCapture trace;
    struct Case {
        const char* what;
        Probe probe;
        const char* line;
    } cases[] = {
        {"type 4", Probe{4, 1, 1, 1310, 16, 0x2112A442}, "type=4"},
        {"type 0x0101", Probe{0x0101, 1, 1, 1310, 16, 0x2112A442}, "type=101"},
        {"version 15", Probe{1, 1, 1, 1310, 15, 0x2112A442}, nullptr},
        {"other magic", Probe{1, 1, 1, 1310, 16, 0x2112A443}, nullptr},
        {"negative sequence", Probe{1, 0x80000000U, 1, 1310, 16, 0x2112A442}, nullptr},
        {"shorter than the header", Probe{1, 1, 1, 223, 16, 0x2112A442}, nullptr},
        {"a bare STUN request's size", Probe{1, 1, 1, 20, 16, 0x2112A442}, nullptr},
    };
    Client client(m_port);
    for (const Case& c : cases) {
        client.send(build(c.probe));
        // Silence is the expected result, so each case costs the full 200 ms of waiting.
        EXPECT_TRUE(client.recv(200).empty()) << c.what;
        if (c.line != nullptr) {
            EXPECT_EQ(1u, trace.count(c.line)) << c.what;
        }
    }
    // Each of the seven refusals logs this line once, the two packets shorter than the header
    // included.
    EXPECT_EQ(std::size(cases), trace.count("server_recv_thread invalid pkt"));
    EXPECT_FALSE(client.ask(Probe{}).empty()) << "still answering";
}

TEST_F(DetectServerTest, ConcurrentClientsSeeOnlyTheirOwnHistory) {
    constexpr uint32_t kPackets = 40;
    // Stops at the first missing answer. The size checks after the joins then fail, instead of
    // history_seqs reading an empty answer.
    auto run = [&](uint32_t base, uint32_t test_id, std::vector<std::vector<uint32_t>>& seen) {
        Client client(m_port);
        for (uint32_t i = 0; i < kPackets; ++i) {
            Probe p;
            p.seq = base + i;
            p.test_id = test_id;
            const Bytes answer = client.ask(p);
            if (answer.empty()) return;
            seen.push_back(history_seqs(answer));
        }
    };
    std::vector<std::vector<uint32_t>> seen_a;
    std::vector<std::vector<uint32_t>> seen_b;
    // Both clients use test id 7, so the id cannot tell them apart and the server has to go by
    // where a packet came from. Each thread fills its own vector, which is read after the join and
    // so needs no lock.
    std::thread a([&] { run(1000, 7, seen_a); });
    std::thread b([&] { run(2000, 7, seen_b); });
    a.join();
    b.join();
    ASSERT_EQ(kPackets, seen_a.size());
    ASSERT_EQ(kPackets, seen_b.size());
    for (uint32_t i = 0; i < kPackets; ++i) {
        // Answer i follows i earlier packets of the same client, capped at eight slots: none for i
        // = 0, 3 for i = 3, 8 for i = 39. The ranges below start 1000 apart, so one foreign
        // sequence is enough to fail.
        EXPECT_EQ(std::min<size_t>(i, 8), seen_a[i].size());
        EXPECT_EQ(std::min<size_t>(i, 8), seen_b[i].size());
        for (uint32_t s : seen_a[i]) EXPECT_TRUE(s >= 1000 && s < 1000 + i) << s;
        for (uint32_t s : seen_b[i]) EXPECT_TRUE(s >= 2000 && s < 2000 + i) << s;
    }
}

TEST_F(DetectServerTest, OneSocketTwoTestsKeepTwoHistories) {
    Client client(m_port);
    Probe a;
    a.test_id = 1;
    Probe b;
    b.test_id = 2;
    a.seq = 10;
    client.ask(a);
    b.seq = 20;
    client.ask(b);
    a.seq = 11;
    // Address and port are the same for both tests, so the test id alone separates them. With one
    // shared history this answer would list 10 and 20.
    EXPECT_EQ((std::vector<uint32_t>{10}), history_seqs(client.ask(a)));
    b.seq = 21;
    EXPECT_EQ((std::vector<uint32_t>{20}), history_seqs(client.ask(b)));
}

TEST_F(DetectServerTest, NewRunOverwritesAClientsHistoryFromSlotZero) {
    Client client(m_port);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        Probe p;
        p.seq = seq;
        ASSERT_FALSE(client.ask(p).empty());
    }
    DetectServer::get_instance()->stop_server();
    ASSERT_EQ(DETECT_SERVER_OK, DetectServer::get_instance()->start_server(m_port));
    Probe p;
    p.seq = 100;
    // The client keeps its socket, and so its port, across the restart. That lets the server find
    // the three old pairs again.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), history_seqs(client.ask(p)));
    p.seq = 101;
    // Packet 100 was written to slot 0 and the count stayed at 3: the restart reset the position
    // for writing but not the stored pairs.
    EXPECT_EQ((std::vector<uint32_t>{100, 2, 3}), history_seqs(client.ask(p)));
}

TEST_F(DetectServerTest, StopJoinsTheThreadBeforeTheSocketCloses) {
    // The thread names itself once it runs.
    auto named = [] {
        // Waits up to 100 times 5 ms for the name to appear. The final count is returned, not a
        // yes or no, so a second thread left over from an earlier run fails the test too.
        for (int i = 0; i < 100 && count_threads_named("detect_server") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count_threads_named("detect_server");
    };
    EXPECT_EQ(1, named());
    for (int i = 0; i < 20; ++i) {
        DetectServer::get_instance()->stop_server();
        // Checked without waiting: the thread must be gone by the time stop_server returns. Twenty
        // rounds give a stop the chance to hit the thread at different points of its start.
        EXPECT_EQ(0, count_threads_named("detect_server"));
        ASSERT_EQ(DETECT_SERVER_OK, DetectServer::get_instance()->start_server(m_port));
        EXPECT_EQ(1, named());
    }
    Client client(m_port);
    EXPECT_FALSE(client.ask(Probe{}).empty());
}

}  // namespace
