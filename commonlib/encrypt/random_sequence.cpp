#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zel/crypto_random.h"

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr uint32_t kAlphabetSize = sizeof kAlphabet - 1;
static_assert(kAlphabetSize == 63);
// Random words are drawn a batch at a time: one draw per character would pay
// the generator's locking and set-up check for every four bytes.
constexpr size_t kBatchWords = 64;

}  // namespace

unsigned int DREM_Gen_Sequence(char* buf, unsigned int len) {
    if (buf == nullptr) {
        return 1;
    }
    if (len == 0) {
        return 0;
    }
    uint32_t words[kBatchWords];
    size_t used = kBatchWords;
    for (unsigned i = 0; i + 1 < len; ++i) {
        if (used == kBatchWords) {
            // The last batch holds only the words still needed.
            const size_t wanted = std::min<size_t>(len - 1 - i, kBatchWords);
            const unsigned rc = ZEL_CPYPT_RealRandom(words, static_cast<unsigned>(wanted * sizeof(uint32_t)));
            if (rc != 0) {
                // An identifier that is not random must not look like one.
                buf[0] = '\0';
                return rc;
            }
            used = 0;
        }
        buf[i] = kAlphabet[words[used++] % kAlphabetSize];
    }
    buf[len - 1] = '\0';
    return 0;
}
