// The controllers' choices that need no network: level and packet length by
// site count, the best site, the templates, and the arguments refused before
// any thread starts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bw_test_util.h"
#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_client_multi_site.h"
#include "commonlib/nettools/bwdetect/detect_site_long_time.h"
#include "support/trace_capture.h"

namespace {

TEST(BwController, LevelAndLengthBySiteCount) {
    struct Case {
        uint32_t sites;
        uint8_t level;
        uint32_t len;
    } cases[] = {
        {1, 5, 1310}, {2, 4, 1310}, {3, 3, 873},  {4, 2, 1310}, {5, 2, 1048},
        {6, 2, 872},  {7, 2, 748},  {8, 1, 1310}, {9, 1, 1164}, {10, 1, 1047},
    };
    for (const Case& c : cases) {
        uint8_t level = 99;
        uint32_t len = 0;
        DetectClientMultiSite::level_for_sites(c.sites, &level, &len);
        EXPECT_EQ(level, c.level) << c.sites << " sites";
        EXPECT_EQ(len, c.len) << c.sites << " sites";
        // Never more than the level's share, never past the buffer.
        EXPECT_LE(len * kBwLevels[level].pkts_per_second / 128, 4096 / c.sites);
        EXPECT_LE(len, 1400u);
    }
}

TEST(BwController, LevelTable) {
    // Each tick length times its ticks per second makes 1000 ms, for example 40 * 25 or 5 * 200.
    const uint32_t tick[7] = {40, 20, 10, 5, 5, 5, 5};
    const uint32_t ticks[7] = {25, 50, 100, 200, 200, 200, 200};
    for (uint8_t l = 0; l < BW_LEVEL_COUNT; ++l) {
        EXPECT_EQ(kBwLevels[l].tick_ms(), tick[l]);
        EXPECT_EQ(kBwLevels[l].ticks_per_second(), ticks[l]);
    }
    // An index past the table gives its last entry, so a level of 9 reads level 6 and not memory
    // behind the array.
    EXPECT_EQ(&bw_level(9), &kBwLevels[6]);
}

TEST(BwController, BestSite) {
    struct Case {
        std::vector<int32_t> scores;
        size_t best;
    } cases[] = {
        {{5000, 6800, 6800}, 1},     // the first of the highest
        {{-1000, -1000, -1000}, 0},  // nothing above the hard limit names slot 0
        {{-1000, 3000}, 1},         {{100, -1000, 200}, 2}, {{7000}, 0}, {{}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectClientMultiSite::best_slot(c.scores), c.best);
}

TEST(BwController, Templates) {
    DetectClientBase c;
    c.m_level = 3;
    // The 0x55 filling makes bytes that init_send_buf skips visible, because none of the values
    // expected below is 0x55.
    std::vector<uint8_t> t(DETECT_PKT_BUF_LEN, 0x55);
    c.init_send_buf(t.data(), DETECT_PKT_BUF_LEN);
    const uint8_t head[] = {0xFF, 0x01};
    EXPECT_EQ(std::memcmp(t.data(), head, 2), 0);
    EXPECT_EQ(t[4], 0x80);
    EXPECT_EQ(t[5], 0x70);
    EXPECT_EQ(t[6], 0xEC);
    EXPECT_EQ(t[8], 16);
    EXPECT_EQ(t[9], 0xEC) << "the flag byte keeps the fill";
    EXPECT_EQ(DetectBase::get_pkt_seq(t.data(), 1400), 0u);
    EXPECT_EQ(c.get_pkt_type(t.data(), 1400), 2);
    EXPECT_EQ(c.get_pkt_magic(t.data(), 1400), DETECT_PKT_MAGIC);
    EXPECT_EQ(c.get_pkt_level(t.data(), 1400), 3);
    EXPECT_EQ(c.get_pkt_len(t.data(), 1400), 1400);
    EXPECT_EQ(t[29], 0);
    EXPECT_EQ(t[32], 0xEC);
    // The 0xEC fill runs up to the byte before the last one, and the last byte is 0.
    EXPECT_EQ(t[1398], 0xEC);
    EXPECT_EQ(t[1399], 0);

    // STUN: a Binding Request header over the normal template.
    DetectStunLongTime s;
    std::vector<uint8_t> st(DETECT_PKT_BUF_LEN);
    s.init_send_buf(st.data(), DETECT_PKT_BUF_LEN);
    // Must follow init_send_buf, which would otherwise write its own first bytes over the STUN
    // header.
    s.init_stun_buf(st.data());
    const uint8_t stun_head[] = {0x00, 0x01};
    const uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
    EXPECT_EQ(std::memcmp(st.data(), stun_head, 2), 0);
    EXPECT_EQ(std::memcmp(st.data() + 4, cookie, 4), 0);
    EXPECT_EQ(st[8], 16);
    EXPECT_EQ(st[9], 0xEC);
    // Bytes 10 and 11 still hold type 2 in big-endian order, as in the normal template: the STUN
    // header replaces the front but leaves the detection fields readable.
    EXPECT_EQ(st[10], 0x00);
    EXPECT_EQ(st[11], 0x02);
    EXPECT_EQ(std::memcmp(st.data() + 12, "1234", 4), 0);
    EXPECT_EQ(st[28], 0);
}

class BwStartRefused : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(trace_.started());
        // Taken once the trace capture is running, so its own threads, if it has any, belong to
        // the baseline that TearDown compares with.
        threads_ = bw_task_count();
        BwCallSink::get().clear();
    }
    void TearDown() override {
        EXPECT_EQ(bw_task_count(), threads_) << "no thread started";
        EXPECT_TRUE(BwCallSink::get().calls().empty());
    }
    TraceCapture trace_;
    int threads_ = 0;
};

TEST_F(BwStartRefused, MultiSite) {
    const SiteInfo good = bw_site(1, "127.0.0.1", 64000);
    SiteInfo no_port = good;
    no_port.port = 0;
    SiteInfo no_ip = good;
    no_ip.ip.clear();
    SiteInfo no_token = good;
    no_token.auth_token.clear();
    SiteInfo long_token = good;
    // 65 and 129 are each one past the limit; max_both sits exactly on the limits of 64 and 128.
    long_token.auth_token = std::string(65, 't');
    SiteInfo long_para = good;
    long_para.auth_para = std::string(129, 'p');
    SiteInfo max_both = good;
    max_both.auth_token = std::string(64, 't');
    max_both.auth_para = std::string(128, 'p');
    struct Case {
        const char* name;
        std::vector<SiteInfo> sites;
        BwDetectCallback cb;
        uint32_t ret;
        // The expected valid mark of each site after the call. A site without port, address or
        // token gets 0, while one with an over-long token or para keeps 1 although the start is
        // refused. If no site is usable the code is 26; a good site next to one with an empty
        // token gives 31.
        std::vector<uint32_t> valid;
    } cases[] = {
        {"no callback", {good}, nullptr, 26, {0}},
        {"no sites", {}, &BwCallSink::callback, 26, {}},
        {"no usable site", {no_port, no_ip, no_token}, &BwCallSink::callback, 26, {0, 0, 0}},
        {"eleven sites", std::vector<SiteInfo>(11, good), &BwCallSink::callback, 31, std::vector<uint32_t>(11, 1)},
        {"an empty token", {good, no_token}, &BwCallSink::callback, 31, {1, 0}},
        {"a token too long", {good, long_token}, &BwCallSink::callback, 31, {1, 1}},
        {"a para too long", {long_para, max_both}, &BwCallSink::callback, 31, {1, 1}},
    };
    // Not const, because the call writes the valid marks into the caller's list.
    for (Case& c : cases) {
        EXPECT_EQ(zel_detect_start_mult_site_client(&c.sites, c.cb), c.ret) << c.name;
        for (size_t i = 0; i < c.valid.size(); ++i) EXPECT_EQ(c.sites[i].valid, c.valid[i]) << c.name << " " << i;
    }
    EXPECT_EQ(zel_detect_start_mult_site_client(nullptr, &BwCallSink::callback), 26u);
    EXPECT_EQ(trace_.count("fun_callback is null"), 1u);
    EXPECT_EQ(trace_.count("size of the sites(11) is larger than 10!"), 1u);
    EXPECT_EQ(trace_.count("size of auth_token(65) is invalid!"), 1u);
    EXPECT_EQ(trace_.count("size of auth_para(129) is invalid!"), 1u);
    // The 65-character token contains this run of 64 too, so one search covers both long tokens.
    EXPECT_EQ(trace_.text().find(std::string(64, 't')), std::string::npos) << "tokens are never logged";
    EXPECT_EQ(trace_.text().find("token-of-the-site"), std::string::npos);
}

TEST_F(BwStartRefused, LongTime) {
    const SiteInfo good = bw_site(1, "127.0.0.1", 64000);
    SiteInfo no_port = good;
    no_port.port = 0;
    SiteInfo no_ip = good;
    no_ip.ip.clear();
    SiteInfo no_para = good;
    no_para.auth_para.clear();
    SiteInfo long_token = good;
    long_token.auth_token = std::string(65, 't');
    struct Case {
        const char* name;
        SiteInfo site;
        LongTimeConfig config;
        uint32_t ret;
        uint32_t valid;
        const char* line;
    } cases[] = {
        {"no port", no_port, {0, 1, 10, &BwCallSink::callback}, 26, 0, "sitinfo's ip or port is null"},
        {"no address", no_ip, {0, 1, 10, &BwCallSink::callback}, 26, 0, "sitinfo's ip or port is null"},
        {"auth without para", no_para, {1, 1, 10, &BwCallSink::callback}, 31, 0, "sitinfo's auth is null"},
        {"auth with a token too long",
         long_token,
         {1, 1, 10, &BwCallSink::callback},
         31,
         0,
         "size of auth_token(65) is invalid!"},
        {"no callback", good, {0, 1, 10, nullptr}, 26, 1, "fun_callback is null"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(zel_detect_start_long_time_bw(&c.site, &c.config), c.ret) << c.name;
        EXPECT_EQ(c.site.valid, c.valid) << c.name;
        EXPECT_GE(trace_.count(c.line), 1u) << c.line;
        SiteInfo again = c.site;
        LongTimeConfig config = c.config;
        EXPECT_EQ(zel_detect_start_stun_long_time(&again, &config), c.ret) << "STUN: " << c.name;
        EXPECT_EQ(config.level, 0) << "the STUN test runs at level 0";
    }
    LongTimeConfig config{0, 1, 10, &BwCallSink::callback};
    SiteInfo site = good;
    EXPECT_EQ(zel_detect_start_long_time_bw(nullptr, &config), 26u);
    EXPECT_EQ(zel_detect_start_long_time_bw(&site, nullptr), 26u);
    EXPECT_EQ(zel_detect_start_stun_long_time(nullptr, &config), 26u);
}

}  // namespace
