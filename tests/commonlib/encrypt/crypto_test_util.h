// Helpers of the cipher, digest and key-file tests: hex vectors and a
// capture of the crypto log hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zel/crypto_random.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Takes two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xab.
    // A pair that doesn't start with a hex digit makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, in lower case: 0x5c becomes "5c". Expected strings must be lower case
        // too.
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

inline Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The crypto log lines written while an instance lives.
class LogCapture {
public:
    LogCapture() {
        // The lines are shared by all instances, so old ones are cleared before the hook is set.
        Lines().clear();
        QEB_ENCRYPT_RegisterLogFunc(&Capture);
    }
    // Removes the hook whichever instance set it, so captures must not overlap.
    ~LogCapture() { QEB_ENCRYPT_RegisterLogFunc(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    // Matches whole lines only, not parts of them.
    bool Saw(const std::string& line) const {
        for (const auto& l : Lines()) {
            if (l == line) return true;
        }
        return false;
    }

private:
    static int Capture(const char* text) {
        Lines().emplace_back(text);
        return 0;
    }
};

}  // namespace cryptotest
