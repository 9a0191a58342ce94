// The decoder takes whole groups of plain characters at once and falls back
// to one character at a time around anything else; these texts mix both so
// that every switch between the two lands at every offset of a group.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/os_adapter/drem_os.h"
#include "support/base64_reference.h"
#include "zel/base64.h"

namespace {

const std::string kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
const std::string kSkipped = std::string("=\r\n") + '\0';

// The library's result, or nothing when it refused the text.
std::optional<std::string> Decode(const std::string& text) {
    char* out = nullptr;
    const int n = QEB_BASE64Decode(text.data(), static_cast<int>(text.size()), &out);
    if (out == nullptr) {
        EXPECT_EQ(n, 0);
        return std::nullopt;
    }
    EXPECT_EQ(out[n], '\0');
    std::string bytes(out, static_cast<size_t>(n));
    QEB_BASE64Free(&out);
    return bytes;
}

std::string RandomText(std::mt19937& rng, size_t len, unsigned skipPerMille, unsigned refusedPerMille) {
    std::string text;
    for (size_t i = 0; i < len; ++i) {
        const unsigned roll = rng() % 1000;
        if (roll < refusedPerMille) {
            static const std::string kRefused = " \t.*!\x80\xff@";
            text += kRefused[rng() % kRefused.size()];
        } else if (roll < refusedPerMille + skipPerMille) {
            text += kSkipped[rng() % kSkipped.size()];
        } else {
            text += kPlain[rng() % kPlain.size()];
        }
    }
    return text;
}

TEST(Base64Paths, MixedTextsDecodeAsOneCharacterAtATime) {
    std::mt19937 rng(2024);
    const size_t before = DREM_MemLiveBlocks();
    struct Mix {
        unsigned skipPerMille;
        unsigned refusedPerMille;
    } mixes[] = {{0, 0}, {5, 0}, {50, 0}, {300, 0}, {900, 0}, {20, 1}, {0, 2}};
    for (const Mix& mix : mixes) {
        for (int round = 0; round < 400; ++round) {
            const std::string text = RandomText(rng, 1 + rng() % 300, mix.skipPerMille, mix.refusedPerMille);
            ASSERT_EQ(Decode(text), base64_reference::Decode(text)) << testing::PrintToString(text);
        }
    }
    EXPECT_EQ(DREM_MemLiveBlocks(), before);
}

// A single skipped or refused character at every position of a long plain
// text, so each one meets the fast path at every offset of its steps.
TEST(Base64Paths, OneOddCharacterAtEveryPosition) {
    std::mt19937 rng(7);
    const std::string plain = RandomText(rng, 67, 0, 0);
    for (const char odd : {'=', '\r', '\n', '\0', ' ', '\x80'}) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, odd);
            ASSERT_EQ(Decode(text), base64_reference::Decode(text)) << "character " << int(odd) << " at " << at;
        }
    }
}

// Texts of every length up to a few fast steps, with and without a trailing
// line break: the end of the text falls at every offset of a step.
TEST(Base64Paths, EveryLengthAroundTheStepSizes) {
    std::mt19937 rng(11);
    for (size_t len = 1; len <= 80; ++len) {
        const std::string plain = RandomText(rng, len, 0, 0);
        for (const std::string& text : {plain, plain + "\r\n", plain + "=="}) {
            ASSERT_EQ(Decode(text), base64_reference::Decode(text)) << testing::PrintToString(text);
        }
    }
}

}  // namespace
