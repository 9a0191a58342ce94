// ICE credentials and a STUN Binding Request: the example stores local and
// remote credentials under a key, builds the request for that key and
// sends it to a small STUN responder of its own on 127.0.0.1. The
// responder checks the request the way a peer would (USERNAME, the
// HMAC-SHA1 MESSAGE-INTEGRITY keyed with the local password stored for the
// key, the CRC-32 FINGERPRINT) and answers with a Binding Success Response
// that carries the sender's address (XOR-MAPPED-ADDRESS). Last, the same
// request behind the 16-byte private media header.
#include "zel/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "loopback.h"

namespace {

constexpr char kKey[] = "stun_audio_1";
constexpr uint32_t kCookie = 0x2112A442;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// What the responder found in the request.
struct Checked {
    std::string error;  // empty when the request is right
    std::string username;
};

// Checks a Binding Request. Each of MESSAGE-INTEGRITY and FINGERPRINT is
// computed over the message up to the attribute, with the header's length
// field counting up to the end of that attribute.
Checked check_request(uint8_t* msg, size_t n, const std::string& password) {
    Checked c;
    if (n < 20 || be16(msg) != 0x0001 || be32(msg + 4) != kCookie || 20u + be16(msg + 2) != n) {
        c.error = "not a Binding Request";
        return c;
    }
    const uint16_t length = be16(msg + 2);
    bool integrity = false;
    bool fingerprint = false;
    for (size_t at = 20; at + 4 <= n;) {
        const uint16_t type = be16(msg + at);
        const uint16_t len = be16(msg + at + 2);
        const size_t value = at + 4;
        const size_t next = value + ((len + 3u) & ~3u);
        if (next > n) {
            c.error = "attribute runs past the end";
            return c;
        }
        if (type == 0x0006) {
            c.username.assign(reinterpret_cast<const char*>(msg + value), len);
        } else if (type == 0x0008 && len == 20) {
            put16(msg + 2, static_cast<uint16_t>(next - 20));
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned int mac_len = 0;
            HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), msg, at, mac, &mac_len);
            integrity = mac_len == 20 && std::memcmp(mac, msg + value, 20) == 0;
            put16(msg + 2, length);
        } else if (type == 0x8028 && len == 4) {
            put16(msg + 2, static_cast<uint16_t>(next - 20));
            const uint32_t crc = static_cast<uint32_t>(crc32(0L, msg, static_cast<uInt>(at))) ^ 0x5354554E;
            fingerprint = crc == be32(msg + value);
            put16(msg + 2, length);
        }
        at = next;
    }
    if (!integrity) {
        c.error = "MESSAGE-INTEGRITY missing or wrong";
    } else if (!fingerprint) {
        c.error = "FINGERPRINT missing or wrong";
    }
    return c;
}

// Answers one request: a success response with XOR-MAPPED-ADDRESS when the
// request is right, else nothing.
Checked serve_one(int fd, const std::string& password) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) {
        return {"no request came", ""};
    }
    uint8_t msg[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    Checked c = check_request(msg, n > 0 ? static_cast<size_t>(n) : 0, password);
    if (!c.error.empty()) {
        return c;
    }
    uint8_t answer[32] = {};
    put16(answer, 0x0101);
    put16(answer + 2, 12);
    std::memcpy(answer + 4, msg + 4, 16);  // cookie and transaction id
    put16(answer + 20, 0x0020);
    put16(answer + 22, 8);
    answer[25] = 0x01;  // IPv4
    put16(answer + 26, static_cast<uint16_t>(ntohs(from.sin_port) ^ (kCookie >> 16)));
    const uint32_t addr = ntohl(from.sin_addr.s_addr) ^ kCookie;
    for (int i = 0; i < 4; ++i) {
        answer[28 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
    }
    ::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    return c;
}

}  // namespace

int main() {
    StunIceInfo local{};
    StunIceInfo remote{};
    std::snprintf(local.ufrag, sizeof local.ufrag, "%s", "L0cal");
    std::snprintf(local.pwd, sizeof local.pwd, "%s", "local-password-0123456789");
    std::snprintf(remote.ufrag, sizeof remote.ufrag, "%s", "R3mote");
    std::snprintf(remote.pwd, sizeof remote.pwd, "%s", "remote-password-0123456789");
    if (DREM_StunSetLocalIceInfo(kKey, &local) != 0 || DREM_StunSetRemoteIceInfo(kKey, &remote) != 0 ||
        DREM_StunSetChannelId(kKey, 42) != 0) {
        std::printf("storing the credentials failed\n");
        return 1;
    }

    uint8_t request[DREM_STUN_MIN_BUF];
    int request_len = sizeof request;
    const int built = DREM_StunBuildStunPacket(kKey, request, &request_len);
    std::printf("Binding Request for \"%s\": code %d, %d bytes\n", kKey, built, request_len);

    uint16_t responder_port = 0;
    const example::Fd responder = example::bind_loopback(SOCK_DGRAM, &responder_port);
    uint16_t client_port = 0;
    const example::Fd client = example::bind_loopback(SOCK_DGRAM, &client_port);
    if (built != 0 || !responder.ok() || !client.ok()) {
        return 1;
    }
    Checked checked;
    std::thread serving([&] { checked = serve_one(responder.get(), local.pwd); });
    const sockaddr_in to = example::loopback(responder_port);
    ::sendto(client.get(), request, static_cast<size_t>(request_len), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    serving.join();
    std::printf("responder: USERNAME \"%s\", %s\n", checked.username.c_str(),
                checked.error.empty() ? "integrity and fingerprint right" : checked.error.c_str());

    uint8_t answer[64] = {};
    pollfd p{client.get(), POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(client.get(), answer, sizeof answer, 0) : -1;
    const bool same_transaction = n == 32 && be16(answer) == 0x0101 && std::memcmp(answer + 4, request + 4, 16) == 0;
    const uint16_t mapped_port = static_cast<uint16_t>(be16(answer + 26) ^ (kCookie >> 16));
    const uint32_t mapped_addr = be32(answer + 28) ^ kCookie;
    std::printf("answer: %s, mapped address %u.%u.%u.%u:%u\n",
                same_transaction ? "Binding Success for our transaction" : "none", mapped_addr >> 24,
                (mapped_addr >> 16) & 0xFF, (mapped_addr >> 8) & 0xFF, mapped_addr & 0xFF, mapped_port);

    // The same request behind the private media header, as a media channel
    // sends it: 0xFF 0x03, packet type 0x81, media type 1, the channel id.
    uint8_t framed[DREM_STUN_MIN_BUF_WITH_HEAD];
    int framed_len = sizeof framed;
    const int framed_code = DREM_StunBuildPacket(kKey, framed, &framed_len);
    std::printf("with the private header: code %d, %d bytes, channel id %u\n", framed_code, framed_len,
                be32(framed + 4));

    DREM_StunClearIceInfo(kKey);  // wipes the stored passwords
    const bool right = checked.error.empty() && checked.username == "R3mote:L0cal" && same_transaction &&
                       mapped_port == client_port && mapped_addr == INADDR_LOOPBACK && framed_code == 0 &&
                       framed_len == request_len + DREM_STUN_PRIVATE_HEAD_SIZE && be32(framed + 4) == 42;
    std::printf("STUN request %s\n", right ? "right" : "WRONG");
    return right ? 0 : 1;
}
