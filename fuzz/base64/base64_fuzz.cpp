// Differential target of the base64 exports: the decoder must agree with
// the one-character-at-a-time reference on any text (the NTLM challenge of
// a proxy reaches it as received), and any bytes must come back from their
// own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64_reference.h"
#include "zel/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1U << 20)) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = base64_reference::Decode(text);
    char* out = nullptr;
    const int n = QEB_BASE64Decode(text.data(), static_cast<int>(size), &out);
    if (size == 0) {
        if (out != nullptr || n != 0) std::abort();
        return 0;
    }
    if (!expected) {
        if (out != nullptr || n != 0) std::abort();
    } else {
        if (out == nullptr || std::string_view(out, static_cast<size_t>(n)) != *expected || out[n] != '\0') {
            std::abort();
        }
        QEB_BASE64Free(&out);
    }

    char* coded = nullptr;
    const int m = QEB_BASE64Encode(data, static_cast<int>(size), &coded);
    if (coded == nullptr || static_cast<size_t>(m) != (size + 2) / 3 * 4 || coded[m] != '\0') std::abort();
    char* back = nullptr;
    const int k = QEB_BASE64Decode(coded, m, &back);
    if (back == nullptr || static_cast<size_t>(k) != size || std::string_view(back, size) != text) std::abort();
    QEB_BASE64Free(&coded);
    QEB_BASE64Free(&back);
    return 0;
}
