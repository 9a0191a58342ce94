/*
 * Folds the input into four 64-bit words seeded from the key, two mixing rounds for each 8-byte
 * word, then runs four closing rounds and XORs the state down to 64 bits. No state outlives a
 * call.
 */
#include "commonlib/antiattack/sip_hash.h"

namespace {

uint64_t Rotl(uint64_t x, int b) {
    // b must stay within 1 to 63, since a shift by 64 is undefined.
    return (x << b) | (x >> (64 - b));
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    // Reading from the highest byte down gives the little-endian value on every host, without
    // needing p aligned.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    void Compress(uint64_t m) {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t SipHash24(const uint8_t key[16], const uint8_t* data, size_t len) {
    const uint64_t k0 = Load64(key);
    const uint64_t k1 = Load64(key + 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        s.Compress(Load64(data + i));
    }
    // The last word is compressed even when no bytes remain, as it carries the length: for 11
    // bytes, data[8] to data[10] fill bits 0 to 23 and the top byte is 11.
    uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
    for (size_t i = 0; i < len % 8; ++i) {
        last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    }
    s.Compress(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) {
        s.Round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
