// Base64 of the tokens in squid's NTLM helper protocol, over libcrypto: the
// helper itself and the in-process server that talks to it both need it.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace helper_base64 {

inline std::string encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Empty for text that is no base64.
inline std::string decode(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as data.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) {
        --len;
    }
    out.resize(len);
    return out;
}

}  // namespace helper_base64
