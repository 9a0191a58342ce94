// Fixtures of the bandwidth tests that use the network: the test's own
// network namespace, the trace at level 3, an empty callback sink, and (for
// BwNsEchoTest) the library's echo server in that namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bw_echo_server.h"
#include "bw_test_util.h"
#include "support/trace_capture.h"

class BwNsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bw_enter_private_netns(&error)) << error;
        ASSERT_TRUE(trace_.started());
        BwCallSink::get().clear();
    }
    void StartEcho() {
        server_ = std::make_unique<BwEchoServer>();
        ASSERT_EQ(server_->rc(), 0u);
    }
    TraceCapture trace_;
    std::unique_ptr<BwEchoServer> server_;
};

class BwNsEchoTest : public BwNsTest {
protected:
    void SetUp() override {
        BwNsTest::SetUp();
        if (!HasFatalFailure()) StartEcho();
    }
};
