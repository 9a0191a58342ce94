#include <cstdint>
#include <cstring>

#include "zel/crypto_random.h"

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr uint32_t kAlphabetSize = sizeof kAlphabet - 1;
static_assert(kAlphabetSize == 63);

}  // namespace

unsigned int DREM_Gen_Sequence(char* buf, unsigned int len) {
    if (buf == nullptr) {
        return 1;
    }
    if (len == 0) {
        return 0;
    }
    for (unsigned i = 0; i + 1 < len; ++i) {
        unsigned char raw[4] = {};
        unsigned rc = ZEL_CPYPT_RealRandom(raw, sizeof raw);
        if (rc != 0) {
            // An identifier that is not random must not look like one.
            buf[0] = '\0';
            return rc;
        }
        uint32_t value = 0;
        std::memcpy(&value, raw, sizeof value);
        buf[i] = kAlphabet[value % kAlphabetSize];
    }
    buf[len - 1] = '\0';
    return 0;
}
