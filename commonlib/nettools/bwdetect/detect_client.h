// Single-server bandwidth client: it proves its token to the server first,
// measures for RUN_SECONDS, then tells the server it is done. The results
// stay inside (run() hands them to whoever drives it); no host callback.
#pragma once

#include <memory>

#include "commonlib/nettools/bwdetect/detect_client_base.h"

class DetectCliPktAnyTime;

class DetectClient : public DetectClientBase {
public:
    static constexpr int HANDSHAKE_ROUNDS = 150;
    static constexpr int HANDSHAKE_SEND_EVERY = 10;
    static constexpr uint32_t RUN_SECONDS = 3;
    static constexpr int SEND_FIN_POLLS = 350;
    static constexpr int GET_STAT_POLLS = 150;
    static constexpr int END_PACKETS = 5;

    explicit DetectClient(BwDetectCallback callback);
    ~DetectClient() override;

    // 0 started, 26 bad argument, 22 no socket, 1 no thread.
    uint32_t start_client(const char* ip, uint16_t srv_port, uint16_t cli_port);
    uint32_t start_send_thread() override;

    // The last run (for its statistics); empty before the handshake passed.
    std::shared_ptr<DetectCliPktAnyTime> run() const;

private:
    void client_thread();
    // 0 accepted, 27 refused or no answer.
    uint32_t connect_server();
    void send_template(uint32_t len);

    mutable std::mutex m_run_mutex;
    std::shared_ptr<DetectCliPktAnyTime> m_run;
};
