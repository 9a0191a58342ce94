// STUN Binding Requests: checked by an independent decoder, against the
// RFC 5769 sample request, and for the buffer-size limits and the result
// codes of the C entry points.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commonlib/nettools/stun/stun_message.h"
#include "stun_decoder.h"
#include "support/trace_capture.h"
#include "zel/stun.h"

namespace {

// Builds Binding Requests from known credentials and reads them back with DecodeRequest, comparing
// fields, sizes and checksums. Info turns text into credentials, which the set calls store under a
// key in a table shared by the whole process; the build calls look the key up again. Credentials
// must therefore be set before a channel id or a build can succeed, and the Stun fixture clears
// the keys after each test. The size rules and the published sample go straight to the stun
// functions and bypass the table.
StunIceInfo Info(const std::string& ufrag, const std::string& pwd) {
    StunIceInfo info{};
    // Text longer than the field is cut to fit. Shorter text is followed by zeros from the
    // initialisation, which mark its end.
    std::memcpy(info.ufrag, ufrag.data(), std::min(ufrag.size(), sizeof info.ufrag));
    std::memcpy(info.pwd, pwd.data(), std::min(pwd.size(), sizeof info.pwd));
    return info;
}

// Clearing a key that is absent succeeds, so one list can serve all the tests, whichever keys they
// used.
class Stun : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* k : {"k", "stun_audio_12", "stun_audio_7", "stun_video_3", "a", "b"}) {
            DREM_StunClearIceInfo(k);
        }
    }
};

TEST_F(Stun, RequestPassesAnIndependentDecoder) {
    auto local = Info("LOCALuf", "local-password-123");
    auto remote = Info("REMOTEuf", "remote-password-456");
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local), 0);
    ASSERT_EQ(DREM_StunSetRemoteIceInfo("k", &remote), 0);
    // The 0xEE filling makes a byte that the builder failed to write visible.
    std::vector<uint8_t> buf(256, 0xEE);
    int len = static_cast<int>(buf.size());
    ASSERT_EQ(DREM_StunBuildStunPacket("k", buf.data(), &len), 0);
    EXPECT_EQ(len, 20 + 20 + 24 + 8);  // USERNAME "REMOTEuf:LOCALuf" (16), MI, FP
    auto d = DecodeRequest(buf.data(), static_cast<size_t>(len), "local-password-123");
    ASSERT_TRUE(d.wellFormed);
    EXPECT_EQ(d.type, 0x0001);
    // USERNAME names the remote side first, then the local one.
    EXPECT_EQ(d.username, "REMOTEuf:LOCALuf");
    EXPECT_TRUE(d.integrityOk) << "keyed with the local password";
    EXPECT_TRUE(d.fingerprintOk);
    EXPECT_EQ(d.order, (std::vector<uint16_t>{0x0006, 0x0008, 0x8028}));
    // The other password must fail; this shows that the integrity check really depends on the key.
    EXPECT_FALSE(DecodeRequest(buf.data(), static_cast<size_t>(len), "remote-password-456").integrityOk);

    // A fresh transaction id every time.
    std::vector<uint8_t> again(256);
    int len2 = 256;
    ASSERT_EQ(DREM_StunBuildStunPacket("k", again.data(), &len2), 0);
    // The transaction id is read whatever the password is, so an empty one will do here.
    EXPECT_NE(DecodeRequest(again.data(), static_cast<size_t>(len2), "").transactionId, d.transactionId);
}

TEST_F(Stun, PaddingBytesAreZero) {
    auto local = Info("abcde", "pw");  // USERNAME ":abcde", 6 bytes and 2 of padding
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local), 0);
    std::vector<uint8_t> buf(256, 0xEE);
    int len = 256;
    ASSERT_EQ(DREM_StunBuildStunPacket("k", buf.data(), &len), 0);
    auto d = DecodeRequest(buf.data(), static_cast<size_t>(len), "pw");
    EXPECT_EQ(d.username, ":abcde") << "local credentials only";
    EXPECT_TRUE(d.integrityOk && d.fingerprintOk);
    // The value starts at 20 + 4 = 24 and its 6 bytes end at 29, so bytes 30 and 31 are the
    // padding. They held 0xEE before the build.
    EXPECT_EQ(buf[30], 0);
    EXPECT_EQ(buf[31], 0);
}

TEST_F(Stun, Rfc5769SampleRequestChecksums) {
    // RFC 5769 section 2.1; password "VOkJxbRl1RmTxUk/WvJxBt".
    const uint8_t sample[] = {
        0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
        0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
        0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
        0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
        0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
        0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
    };
    static_assert(sizeof sample == 108);
    std::vector<uint8_t> msg(sample, sample + sizeof sample);
    const char* pwd = "VOkJxbRl1RmTxUk/WvJxBt";
    uint8_t mac[20];
    ASSERT_TRUE(stun::ComputeIntegrity(msg.data(), 56, pwd, std::strlen(pwd), mac));
    EXPECT_EQ(0, std::memcmp(mac, sample + 80, 20));
    EXPECT_EQ(stun::ComputeFingerprint(msg.data(), 80), 0xe57a3bcfu);
    EXPECT_EQ(0, std::memcmp(msg.data(), sample, sizeof sample)) << "the length field is restored";
    EXPECT_TRUE(DecodeRequest(sample, sizeof sample, pwd).integrityOk);
}

TEST_F(Stun, SizeRules) {
    struct Case {
        size_t userLen;
        size_t total;
        bool user, mi, fp;
    } cases[] = {
        {229, 52, false, true, true},  {300, 52, false, true, true},  {228, 252, true, false, false},
        {205, 240, true, false, true},  // 212 after it: MI would reach 236, FINGERPRINT still fits
        {204, 252, true, true, false}, {201, 252, true, true, false},  // padded to 204
        {200, 248, true, true, false}, {196, 252, true, true, true},   // 200 + 24 + 8 = 232 after the header
        {195, 252, true, true, true},                                  // padded to 196
        {1, 60, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userLen);
        stun::RequestCredentials cred;
        // USERNAME is remote ":" local: split the length between them.
        const size_t remote = (c.userLen - 1) / 2;
        const size_t localLen = c.userLen - 1 - remote;
        ASSERT_LE(remote, sizeof cred.remoteUfrag);
        ASSERT_LE(localLen, sizeof cred.localUfrag);
        std::memset(cred.remoteUfrag, 'r', remote);
        std::memset(cred.localUfrag, 'l', localLen);
        cred.remoteUfragLen = remote;
        cred.localUfragLen = localLen;
        std::memcpy(cred.localPwd, "secret", 6);
        cred.localPwdLen = 6;
        std::vector<uint8_t> buf(256);
        size_t len = 0;
        ASSERT_EQ(stun::BuildBindingRequest(cred, buf.data(), &len), stun::BuildResult::Ok);
        EXPECT_EQ(len, c.total);
        EXPECT_LE(len, 255u);
        auto d = DecodeRequest(buf.data(), len, "secret");
        ASSERT_TRUE(d.wellFormed);
        EXPECT_EQ(d.hasUsername, c.user);
        EXPECT_EQ(d.hasIntegrity, c.mi);
        EXPECT_EQ(d.hasFingerprint, c.fp);
        EXPECT_EQ(d.integrityOk, c.mi);
        EXPECT_EQ(d.fingerprintOk, c.fp);
    }
}

TEST_F(Stun, ResultCodesAndBufferSizes) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    uint8_t buf[300];
    int len = 300;
    // A null key is a bad argument (2), while an unknown key is a failed lookup (4). Both are
    // tried before anything is stored under "k".
    EXPECT_EQ(DREM_StunBuildStunPacket(nullptr, buf, &len), 2);
    EXPECT_EQ(DREM_StunBuildStunPacket("k", buf, &len), 4) << "no such key";
    EXPECT_EQ(trace.count("StunBuildStunPacket error! not found key! key: [k]"), 1u);
    auto local = Info("u", "Secr3tPw");
    EXPECT_EQ(DREM_StunSetLocalIceInfo("k", nullptr), 2);
    EXPECT_EQ(trace.count("StunSetIceInfo error! pStunIceInfo is null! key: [k], type: 1"), 1u);
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local), 0);
    EXPECT_EQ(trace.count("StunSetIceInfo success! key: [k], type: 1"), 1u);

    // The sizes lie on both sides of each limit: 256 for the bare request and 288 with the private
    // header. The real buffer has 300 bytes, so it is the stated size that decides.
    struct Case {
        bool withHead;
        int size;
        int rc;
    } cases[] = {{false, 255, 2}, {false, 256, 0}, {true, 287, 2}, {true, 288, 0}};
    for (const auto& c : cases) {
        // A successful build overwrites len with the length written, so it is set anew for each
        // case.
        len = c.size;
        const int rc = c.withHead ? DREM_StunBuildPacket("k", buf, &len) : DREM_StunBuildStunPacket("k", buf, &len);
        EXPECT_EQ(rc, c.rc) << c.size;
        if (rc != 0) {
            EXPECT_EQ(len, c.size) << "unchanged on failure";
        }
    }
    EXPECT_EQ(DREM_StunBuildStunPacket("k", nullptr, &len), 2);
    EXPECT_EQ(DREM_StunBuildStunPacket("k", buf, nullptr), 2);
    EXPECT_EQ(DREM_StunBuildPacket("k", nullptr, &len), 2);
    // The three come from size 255, the null buffer and the null length; the two below come from
    // size 287 and the null buffer.
    EXPECT_EQ(trace.count("StunBuildStunPacket error! data or dataLen is null or *dataLen < 256; key: [k]"), 3u);
    EXPECT_EQ(trace.count("StunBuildPacket error! data or dataLen is null or *dataLen < 288; key: [k]"), 2u);
    // len still holds the length of the last packet, which is under the limit; without this reset
    // the call would fail on size before it looked up the key.
    len = 300;
    EXPECT_EQ(DREM_StunBuildPacket("absent", buf, &len), 4);
    EXPECT_EQ(trace.count("StunBuildPacket error! dnot found key! key: [absent]"), 1u);
    EXPECT_EQ(len, 300);
    // The trace has by now seen a set call and several builds with this password.
    EXPECT_EQ(trace.text().find("Secr3tPw"), std::string::npos) << "passwords are never logged";
    EXPECT_EQ(DREM_StunGetPrivateHeadSize(), 16);
}

TEST_F(Stun, ChannelIdsNeedAnExistingKey) {
    uint32_t channel = 77;
    EXPECT_EQ(DREM_StunSetChannelId("k", 5), 4);
    EXPECT_EQ(DREM_StunGetChannelId("k", &channel), 4) << "set created nothing";
    auto local = Info("u", "p");
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local), 0);
    EXPECT_EQ(DREM_StunGetChannelId("k", &channel), 0);
    // A new entry starts with channel 0, and the 77 from above is overwritten.
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(DREM_StunSetChannelId("k", 0xA1B2C3D4), 0);
    EXPECT_EQ(DREM_StunGetChannelId("k", &channel), 0);
    EXPECT_EQ(channel, 0xA1B2C3D4u);
    EXPECT_EQ(DREM_StunGetChannelId("k", nullptr), 2);
    EXPECT_EQ(DREM_StunGetChannelId(nullptr, &channel), 2);
    EXPECT_EQ(DREM_StunClearIceInfo("k"), 0);
    EXPECT_EQ(DREM_StunClearIceInfo("k"), 0) << "absent keys clear too";
    // Clearing removes the whole entry, channel id included, so the lookup fails again.
    EXPECT_EQ(DREM_StunGetChannelId("k", &channel), 4);
}

TEST_F(Stun, ReplacingOneSideKeepsTheOther) {
    auto local = Info("L1", "lp1");
    auto remote = Info("R1", "rp1");
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local), 0);
    ASSERT_EQ(DREM_StunSetRemoteIceInfo("k", &remote), 0);
    ASSERT_EQ(DREM_StunSetChannelId("k", 9), 0);
    auto local2 = Info("L2", "lp2");
    // Only the local half of the entry is replaced; the remote name and the channel id must
    // survive.
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &local2), 0);
    uint8_t buf[300];
    int len = 300;
    ASSERT_EQ(DREM_StunBuildPacket("k", buf, &len), 0);
    // The private header takes the first 16 bytes, and the Binding Request starts behind it.
    auto d = DecodeRequest(buf + 16, static_cast<size_t>(len - 16), "lp2");
    EXPECT_EQ(d.username, "R1:L2");
    EXPECT_TRUE(d.integrityOk);
    // Bytes 4 to 7 of the private header carry the channel id.
    EXPECT_EQ(Get32(buf + 4), 9u);
}

TEST_F(Stun, PrivateHeaderAndFuzzyKeys) {
    auto info = Info("u", "p");
    // The keys are stored in the reverse of their sorted order, so a search that went by insertion
    // would find another entry first.
    for (const char* k : {"stun_video_3", "stun_audio_7", "stun_audio_12"}) {
        ASSERT_EQ(DREM_StunSetLocalIceInfo(k, &info), 0);
    }
    // Each entry gets its own channel id, which shows in the packet which key was matched.
    ASSERT_EQ(DREM_StunSetChannelId("stun_audio_12", 12), 0);
    ASSERT_EQ(DREM_StunSetChannelId("stun_audio_7", 7), 0);
    ASSERT_EQ(DREM_StunSetChannelId("stun_video_3", 3), 0);
    std::vector<uint8_t> buf(300, 0xEE);
    int len = 300;
    ASSERT_EQ(DREM_StunBuildPacketOfFuzzyMatchKey("stun_audio", buf.data(), &len), 0);
    const uint8_t head[] = {0xFF, 0x03, 0x81, 0x01, 0, 0, 0, 12, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(buf.data(), head, sizeof head)) << "stun_audio_12 sorts before stun_audio_7";
    // Bytes 12 and 13 hold the length of the whole packet, private header included.
    EXPECT_EQ(Get16(buf.data() + 12), len);
    EXPECT_EQ(Get16(buf.data() + 14), 0);
    auto d = DecodeRequest(buf.data() + 16, static_cast<size_t>(len - 16), "p");
    EXPECT_TRUE(d.wellFormed && d.integrityOk && d.fingerprintOk);

    len = 300;
    ASSERT_EQ(DREM_StunBuildPacketOfFuzzyMatchKey("", buf.data(), &len), 0);
    EXPECT_EQ(Get32(buf.data() + 4), 12u) << "an empty text takes the first key";
    len = 300;
    // The text matches in the middle of a key, not just at its start.
    ASSERT_EQ(DREM_StunBuildPacketOfFuzzyMatchKey("video", buf.data(), &len), 0);
    EXPECT_EQ(Get32(buf.data() + 4), 3u);
    len = 300;
    EXPECT_EQ(DREM_StunBuildPacketOfFuzzyMatchKey("aux", buf.data(), &len), 4);
    len = 300;
    EXPECT_EQ(DREM_StunBuildPacket("stun_audio", buf.data(), &len), 4) << "exact lookup";
}

TEST_F(Stun, CredentialsAreReadOnlyWithinTheirFields) {
    StunIceInfo info;
    // Full fields without an end mark: the reader has to stop at the field size, or bytes behind
    // it would enter the name or the password.
    std::memset(info.ufrag, 'U', sizeof info.ufrag);  // no NUL in the field
    std::memset(info.pwd, 'P', sizeof info.pwd);
    ASSERT_EQ(DREM_StunSetLocalIceInfo("k", &info), 0);
    uint8_t buf[256];
    int len = 256;
    ASSERT_EQ(DREM_StunBuildStunPacket("k", buf, &len), 0);
    // The integrity check passes only if exactly the full password field was used as the key.
    auto d = DecodeRequest(buf, static_cast<size_t>(len), std::string(sizeof info.pwd, 'P'));
    EXPECT_EQ(d.username, ":" + std::string(sizeof info.ufrag, 'U'));
    EXPECT_TRUE(d.integrityOk);
}

TEST_F(Stun, TableIsSafeWhileHostAndBuildersRace) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> builders;
    for (int t = 0; t < 3; ++t) {
        // The threads share stop and bad by reference, which is sound because they are joined
        // before the two go out of scope. Each has a packet buffer of its own.
        builders.emplace_back([&] {
            uint8_t buf[300];
            for (int i = 0; i < 20000 && !stop; ++i) {
                int len = 300;
                const int rc = DREM_StunBuildPacketOfFuzzyMatchKey("a", buf, &len);
                if (rc == 0) {
                    // A successful build must give a complete request with the right password,
                    // even when the entry is replaced during the call. A mix of old and new state
                    // would fail the decoder.
                    auto d = DecodeRequest(buf + 16, static_cast<size_t>(len - 16), "pw-a");
                    bad += d.wellFormed && d.integrityOk && d.fingerprintOk ? 0 : 1;
                } else if (rc != 4) {
                    // Code 4 is expected at times, since the entry may just have been cleared;
                    // other codes count as errors.
                    ++bad;
                }
            }
        });
    }
    auto info = Info("ua", "pw-a");
    for (int i = 0; i < 2000; ++i) {
        DREM_StunSetLocalIceInfo("a", &info);
        DREM_StunSetChannelId("a", static_cast<uint32_t>(i));
        // Every third round, starting with the first, removes the entry. The next round's set
        // creates it again, so the builders meet both states.
        if (i % 3 == 0) {
            DREM_StunClearIceInfo("a");
        }
    }
    // This ends the builders early if they still have rounds left; joining them makes the final
    // count complete before it is read.
    stop = true;
    for (auto& t : builders) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
