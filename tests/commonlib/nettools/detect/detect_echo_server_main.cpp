// The echo server as a program of its own, for tests that need a second one
// (the server is a singleton) or one inside a network namespace:
//   zel_detect_echo_server <port>
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "commonlib/nettools/bwdetect/detect_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's thread inherits it
    const uint32_t ret = DetectServer::get_instance()->start_server(static_cast<uint32_t>(std::atoi(argv[1])));
    if (ret != 0) {
        std::fprintf(stderr, "start_server: %u\n", ret);
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    DetectServer::destroy_instance();
    return 0;
}
