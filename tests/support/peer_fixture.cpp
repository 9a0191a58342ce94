#include "support/peer_fixture.h"

void PeerFixture::start(uint16_t (*free_port)(), const std::string& output,
                        const std::function<Launch(uint16_t)>& launch_for, const std::function<bool(uint16_t)>& ready) {
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        port_ = free_port();
        const Launch launch = launch_for(port_);
        if (!process_.start(launch.argv, dir_.file(output), launch.env)) {
            error_ = "cannot run " + launch.argv.front() + " (is it installed?)";
            return;
        }
        ok_ = ready(port_) && process_.running();
        if (!ok_) {
            error_ = launch.argv.front() + " did not come up on port " + std::to_string(port_) + ": " +
                     ScratchDir::read(dir_.file(output));
            process_.stop();
        }
    }
}
