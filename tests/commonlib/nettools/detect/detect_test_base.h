// What the detector tests share: the runtime brought up and down around
// each test, the echo server on a port of its own, and item builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_server.h"
#include "detect_result_sink.h"
#include "support/peer_process.h"
#include "zel/crypto_random.h"
#include "zel/http_proxy_data.h"
#include "zel/nettools_connectivity.h"
#include "zel/nettools_init.h"

using Clock = std::chrono::steady_clock;

inline long ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

inline PortDetectItem make_item(const std::string& addr, uint16_t port, uint8_t trans, uint8_t kind = 0,
                                uint8_t no_proxy = 0) {
    PortDetectItem item{};
    item.addr = addr;
    item.port = port;
    item.trans = trans;
    item.detect_type = kind;
    item.no_proxy = no_proxy;
    return item;
}

inline OptSiteInfo make_site(const std::string& name, const std::string& addr, uint16_t port, uint16_t delay = 0) {
    OptSiteInfo site;
    site.name = name;
    site.nodeName = name + "-node";
    site.addr = addr;
    site.port = port;
    site.delay = delay;
    site.result_delay = 0;
    site.result_discard = 0;
    return site;
}

class DetectRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random source set up here rather than on whichever runtime
        // thread first builds a probe: OpenSSL's state of a thread that
        // outlives its clean-up at exit stays unreleased.
        uint8_t warm[4];
        ASSERT_EQ(0u, ZEL_CPYPT_RealRandom(warm, sizeof warm));
        ASSERT_EQ(0, zel_net_tools_init());
        ConnSink::instance().reset();
        OptSink::instance().reset();
    }
    void TearDown() override {
        zel_net_tools_uninit();
        DetectServer::get_instance()->stop_server();
        HttpProxyData::get_instance()->clear_proxy_config();
    }

    // The in-process echo server on a free port.
    uint16_t start_echo_server() {
        for (int i = 0; i < 5; ++i) {
            const uint16_t port = free_udp_port();
            if (DetectServer::get_instance()->start_server(port) == 0) return port;
        }
        ADD_FAILURE() << "echo server did not start";
        return 0;
    }

    // Starts a connectivity detection; the moment of the call.
    static Clock::time_point start_conn(uint32_t sn, const std::vector<PortDetectItem>& items) {
        PortDetectRequest request;
        request.sn = sn;
        request.callback = conn_sink_callback;
        request.items = items;
        const Clock::time_point at = Clock::now();
        EXPECT_EQ(0, zel_any_port_detect_new(&request));
        return at;
    }

    // The one report of detection sn, waited for up to timeout.
    static bool wait_conn(uint32_t sn, ConnReport& out, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        const bool ok = ConnSink::instance().wait(
            [&](const std::vector<ConnReport>& all) {
                for (const ConnReport& r : all) {
                    if (r.sn == sn) return true;
                }
                return false;
            },
            timeout);
        if (!ok) return false;
        for (const ConnReport& r : ConnSink::instance().reports()) {
            if (r.sn == sn) out = r;
        }
        return true;
    }
    static size_t conn_reports_for(uint32_t sn) {
        size_t n = 0;
        for (const ConnReport& r : ConnSink::instance().reports()) n += r.sn == sn ? 1 : 0;
        return n;
    }
    // The final report of a fastest-site detection.
    static bool wait_opt_final(OptReport& out, std::chrono::milliseconds timeout = std::chrono::seconds(6)) {
        const bool ok = OptSink::instance().wait(
            [](const std::vector<OptReport>& all) {
                for (const OptReport& r : all) {
                    if (r.p2 == 1) return true;
                }
                return false;
            },
            timeout);
        if (!ok) return false;
        for (const OptReport& r : OptSink::instance().reports()) {
            if (r.p2 == 1) out = r;
        }
        return true;
    }

    static std::vector<int> results(const ConnReport& r) {
        std::vector<int> out;
        for (const PortDetectItem& i : r.items) out.push_back(i.result);
        return out;
    }
};
