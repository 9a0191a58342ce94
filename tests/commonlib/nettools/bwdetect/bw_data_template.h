// The data packet a probe run sends copies of, built as the bandwidth
// controllers build it, for the tests and benchmarks that start runs
// without a controller.
#pragma once

#include <cstdint>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_client_base.h"

// A data packet of level carrying the run's token and parameter.
inline std::vector<uint8_t> BwDataTemplate(uint8_t level, const char* token, const char* para) {
    DetectClientBase c;
    c.m_level = level;
    std::vector<uint8_t> t(DETECT_PKT_BUF_LEN);
    c.init_send_buf(t.data(), DETECT_PKT_BUF_LEN);
    c.set_pkt_type(t.data(), DetectClientBase::TYPE_DATA);
    DetectBase::set_pkt_auth_token(t.data(), token);
    DetectBase::set_pkt_auth_para(t.data(), para);
    return t;
}
