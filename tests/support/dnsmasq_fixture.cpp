/*
 * Builds a dnsmasq command line from the options and hands it to start(), together with a check
 * that sends a DNS query and waits for a matching reply. The check proves that the server answers,
 * not what it answers.
 */
#include "support/dnsmasq_fixture.h"

#include <random>

namespace {

// A query for "ready.probe." type A; any answer with its id shows that the
// server listens.
std::vector<uint8_t> ProbeQuery() {
    // 12 header bytes (id, recursion desired, one question), two length-prefixed labels of 6 bytes
    // each, then the root label, type A and class IN: 29 bytes.
    std::random_device rd;
    const uint16_t id = static_cast<uint16_t>(rd());
    std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"ready", "probe"}) {
        q.push_back(static_cast<uint8_t>(std::char_traits<char>::length(label)));
        for (const char* c = label; *c != '\0'; ++c) {
            q.push_back(static_cast<uint8_t>(*c));
        }
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

bool SameId(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    // The top bit of byte 2 marks a response, so a query echoed back does not count.
    return reply.size() >= 12 && reply[0] == request[0] && reply[1] == request[1] && (reply[2] & 0x80) != 0;
}

}  // namespace

DnsmasqFixture::DnsmasqFixture(const DnsmasqOptions& options) {
    const auto launch_for = [&](uint16_t port) {
        // The host's configuration, resolvers and hosts file are shut out, so answers depend on
        // the options alone.
        Launch launch{{"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces",
                       "--pid-file=", "--log-queries"},
                      {}};
        for (const auto& [name, ip] : options.addresses) {
            launch.argv.push_back("--address=/" + name + "/" + ip);
        }
        for (const auto& domain : options.localDomains) {
            launch.argv.push_back("--local=/" + domain + "/");
        }
        return launch;
    };
    start(free_udp_port, "dnsmasq.log", launch_for,
          [this](uint16_t port) { return udp_wait_for_reply(port, ProbeQuery(), &SameId, 5000, &process_); });
}
