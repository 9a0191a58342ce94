// Small helpers shared by the tunnel tests.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "support/scoped_fd.h"
#include "zel/base64.h"

inline std::string b64_decode(const std::string& text) {
    char* out = nullptr;
    const int n = QEB_BASE64Decode(text.c_str(), static_cast<int>(text.size()), &out);
    std::string bytes = out != nullptr ? std::string(out, static_cast<size_t>(n)) : std::string();
    QEB_BASE64Free(&out);
    return bytes;
}

inline std::string b64_encode(const std::string& bytes) {
    char* out = nullptr;
    QEB_BASE64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &out);
    std::string text = out != nullptr ? out : "";
    QEB_BASE64Free(&out);
    return text;
}

// The value of a request header ("Name: value\r\n"), empty when absent.
inline std::string header_value(const std::string& request, const std::string& name) {
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}
