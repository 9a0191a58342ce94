#include "support/coturn_fixture.h"

#include <algorithm>
#include <random>

std::vector<uint8_t> stun_bare_binding_request() {
    // Type 1, length 0 and the magic cookie make 8 bytes; 12 random ones complete the 20-byte
    // header.
    std::vector<uint8_t> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::random_device rd;
    for (int i = 0; i < 12; ++i) {
        r.push_back(static_cast<uint8_t>(rd()));
    }
    return r;
}

bool stun_is_binding_success_for(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    // The sizes are checked before any byte is read. Bytes 4 to 19, cookie and id, must match.
    return request.size() >= 20 && reply.size() >= 20 && reply[0] == 0x01 && reply[1] == 0x01 &&
           std::equal(request.begin() + 4, request.begin() + 20, reply.begin() + 4);
}

CoturnFixture::CoturnFixture(const CoturnOptions& options) {
    // coturn listens on the port over TCP as well; only UDP was checked free,
    // which the wait for an answer covers.
    const auto launch_for = [&](uint16_t port) {
        Launch launch{
            {"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port), "--stun-only",
             "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--userdb=" + dir_.file("turndb"),
             "--pidfile=" + dir_.file("turnserver.pid"), "--log-file=stdout", "--simple-log"},
            {}};
        launch.argv.insert(launch.argv.end(), options.extraArgs.begin(), options.extraArgs.end());
        return launch;
    };
    start(free_udp_port, "turnserver.log", launch_for, [this](uint16_t port) {
        return udp_wait_for_reply(port, stun_bare_binding_request(), &stun_is_binding_success_for, 5000, &process_);
    });
}
