// The probe-packet accessors of DetectBase. Multi-byte fields are
// big-endian; in STUN mode the type, length, magic and test id move into an
// RFC 5389 header at the start of the packet.
#include <cstring>

#include "commonlib/nettools/bwdetect/detect_base.h"
#include "platform/vardex/vardex.h"
#include "zel/crypto_random.h"

namespace {

// Offsets of the normal layout, and of the fields that move in STUN mode.
constexpr uint32_t kHead = 0, kRandom = 2, kMark = 4, kPad = 6, kVersion = 8, kFlags = 9;
// The STUN offsets land on bytes that the normal layout gives to other fields: type on head,
// length on random, magic on mark and pad, test id on version and flags. In that mode the last
// setter to run decides what such bytes hold.
constexpr uint32_t kType = 10, kStunType = 0;
constexpr uint32_t kMagic = 12, kStunMagic = 4;
constexpr uint32_t kSeq = 16;
// The two id words at 8 and 12, with the sequence at 16, fill the 12 bytes of a STUN transaction
// id.
constexpr uint32_t kTestId = 20, kStunTestId = 8, kStunTestIdStep = 12;
constexpr uint32_t kTime = 24, kLevel = 28, kHisNum = 29;
constexpr uint32_t kLen = 30, kStunLen = 2;
// Pair i starts at 32 + 8 * i, so the last one, 7, has its sequence at 88 and its time at 92,
// ending just before offset 96. The result shares its bytes with the sequence of pair 0.
constexpr uint32_t kResult = 32, kHisSeq = 32, kHisTime = 36, kHisStride = 8;
// The token covers 32 to 95, over the result and the history, and the parameter covers 96 to 223,
// over the status. The parameter's end gives the 224 bytes of DETECT_PKT_HEAD_LEN.
constexpr uint32_t kToken = 32, kStatus = 96, kPara = 96;
constexpr uint8_t kLevelLimit = 7;  // a level byte of 7 or more reads as 1

uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24
    // would not fit. Bytes 21 12 A4 42 read as 0x2112A442.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
    // Writing byte by byte gives the same packet on any host byte order and needs no alignment of
    // p.
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// The packet holds the bytes [off, off + width).
bool has(const uint8_t* pkt, uint32_t len, uint32_t off, uint32_t width) {
    // A null packet counts as too short. The sum cannot wrap, as the largest one asked for is 96 +
    // 4.
    return pkt != nullptr && len >= off + width;
}

void set_text_field(uint8_t* field, uint32_t size, const char* text) {
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    errno_t rc = 0;
    // A null text is logged as an error, yet the field is still filled with 0xFF; an empty text
    // gives the same bytes without the log line.
    if (text == nullptr) rc = 1;
    // Text longer than the field makes memcpy_s fail instead of writing past it, and the caller
    // learns nothing but the log line. The limits in check_token match the two field sizes.
    if (n > 0) rc += memcpy_s(field, size, text, n);
    // No terminator is written: "abc" as a token gives 3 text bytes and 61 of 0xFF, and a text of
    // exactly 64 bytes gets no fill.
    if (n < size) rc += memset_s(field + n, size - n, 0xFF, size - n);
    if (rc != 0) ZEL_TRACE(0, "DetectBase::set_pkt_auth", "secure function return error err=%d", rc);
}

}  // namespace

uint16_t DetectBase::get_pkt_head(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kHead, 2) ? rd16(pkt + kHead) : 0;
}
void DetectBase::set_pkt_head(uint8_t* pkt) {
    pkt[kHead] = 0xFF;
    pkt[kHead + 1] = 0x01;
}

uint16_t DetectBase::get_pkt_random(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kRandom, 2) ? rd16(pkt + kRandom) : 0;
}
void DetectBase::set_pkt_random(uint8_t* pkt) {
    ZEL_CPYPT_RealRandom(pkt + kRandom, 2);
}

uint16_t DetectBase::get_pkt_mark(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kMark, 2) ? rd16(pkt + kMark) : 0;
}
void DetectBase::set_pkt_mark(uint8_t* pkt) {
    pkt[kMark] = 0x80;
    pkt[kMark + 1] = 0x70;
}

void DetectBase::set_pkt_pad(uint8_t* pkt) {
    pkt[kPad] = 0xEC;
    pkt[kPad + 1] = 0xEC;
}

uint8_t DetectBase::get_pkt_version(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kVersion, 1) ? pkt[kVersion] : 0;
}
void DetectBase::set_pkt_version(uint8_t* pkt, uint8_t version) {
    pkt[kVersion] = version;
}

bool DetectBase::test_pkt_flags(const uint8_t* pkt, uint32_t len, uint8_t bits) {
    // One matching bit is enough: bits 0x03 against a flags byte of 0x02 gives true.
    return has(pkt, len, kFlags, 1) && (pkt[kFlags] & bits) != 0;
}
void DetectBase::set_pkt_flags(uint8_t* pkt, uint8_t bits) {
    // Merges into the byte already there, so the buffer's flags must have been initialised before.
    pkt[kFlags] |= bits;
}
void DetectBase::clear_pkt_flags(uint8_t* pkt, uint8_t bits) {
    pkt[kFlags] &= static_cast<uint8_t>(~bits);
}

uint16_t DetectBase::get_pkt_type(const uint8_t* pkt, uint32_t len) const {
    // The mode is read afresh on each call, so it has to be settled before a packet is filled; a
    // change halfway would spread the fields over both layouts.
    const uint32_t off = get_stun_mode() != 0 ? kStunType : kType;
    return has(pkt, len, off, 2) ? rd16(pkt + off) : 0;
}
void DetectBase::set_pkt_type(uint8_t* pkt, uint16_t type) const {
    wr16(pkt + (get_stun_mode() != 0 ? kStunType : kType), type);
}

uint32_t DetectBase::get_pkt_magic(const uint8_t* pkt, uint32_t len) const {
    const uint32_t off = get_stun_mode() != 0 ? kStunMagic : kMagic;
    return has(pkt, len, off, 4) ? rd32(pkt + off) : 0;
}
void DetectBase::set_pkt_magic(uint8_t* pkt, uint32_t magic) const {
    wr32(pkt + (get_stun_mode() != 0 ? kStunMagic : kMagic), magic);
}

uint32_t DetectBase::get_pkt_seq(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kSeq, 4) ? rd32(pkt + kSeq) : 0;
}
void DetectBase::set_pkt_seq(uint8_t* pkt, uint32_t seq) {
    wr32(pkt + kSeq, seq);
}

uint32_t DetectBase::get_pkt_test_id(const uint8_t* pkt, uint32_t len) const {
    const uint32_t off = get_stun_mode() != 0 ? kStunTestId : kTestId;
    return has(pkt, len, off, 4) ? rd32(pkt + off) : 0;
}
void DetectBase::set_pkt_test_id(uint8_t* pkt, uint32_t id) const {
    if (get_stun_mode() != 0) {
        wr32(pkt + kStunTestId, id);
        // Id 5 puts 5 at offset 8 and 241 at offset 12; the getter reads back only the first.
        wr32(pkt + kStunTestIdStep, id + DETECT_STUN_ID_STEP);
    } else {
        wr32(pkt + kTestId, id);
    }
}

uint32_t DetectBase::get_pkt_time(const uint8_t* pkt, uint32_t len) const {
    // The time is not read in STUN mode, although the static setter, which cannot know the mode,
    // still writes it.
    if (get_stun_mode() != 0) return 0;
    return has(pkt, len, kTime, 4) ? rd32(pkt + kTime) : 0;
}
void DetectBase::set_pkt_time(uint8_t* pkt, uint32_t time) {
    wr32(pkt + kTime, time);
}

uint8_t DetectBase::get_pkt_level(const uint8_t* pkt, uint32_t len) const {
    if (get_stun_mode() != 0 || !has(pkt, len, kLevel, 1)) return 0;
    // Levels 0 to 6 pass unchanged; 7 and 200 both read as 1.
    return pkt[kLevel] >= kLevelLimit ? 1 : pkt[kLevel];
}
void DetectBase::set_pkt_level(uint8_t* pkt, uint8_t level) {
    pkt[kLevel] = level;
}

uint8_t DetectBase::get_pkt_his_num(const uint8_t* pkt, uint32_t len) {
    if (!has(pkt, len, kHisNum, 1)) return 0;
    // A count above 8 drops the whole history rather than being trimmed, so a loop bound by this
    // value stays within the pairs. Whether the packet is long enough for them is tested by the
    // pair getters.
    return pkt[kHisNum] > DETECT_PKT_HIS_MAX ? 0 : pkt[kHisNum];
}
void DetectBase::set_pkt_his_num(uint8_t* pkt, uint8_t num) {
    pkt[kHisNum] = num;
}

uint16_t DetectBase::get_pkt_len(const uint8_t* pkt, uint32_t len) const {
    const uint32_t off = get_stun_mode() != 0 ? kStunLen : kLen;
    return has(pkt, len, off, 2) ? rd16(pkt + off) : 0;
}
void DetectBase::set_pkt_len(uint8_t* pkt, uint16_t length) const {
    wr16(pkt + (get_stun_mode() != 0 ? kStunLen : kLen), length);
}

uint32_t DetectBase::get_pkt_result(const uint8_t* pkt, uint32_t len) const {
    // The type decides because the same bytes may hold history or token. set_pkt_result leaves the
    // type alone, so a sender must also set DETECT_PKT_TYPE_RESULT or the value reads back as 3.
    if (get_pkt_type(pkt, len) != DETECT_PKT_TYPE_RESULT || !has(pkt, len, kResult, 4)) return DETECT_PKT_NO_RESULT;
    return rd32(pkt + kResult);
}
void DetectBase::set_pkt_result(uint8_t* pkt, uint32_t result) {
    wr32(pkt + kResult, result);
}

uint32_t DetectBase::get_pkt_his_seq(const uint8_t* pkt, uint32_t len, uint32_t i) {
    // Tested before the multiplication, which could wrap: index 0x20000000 times 8 is 0 in 32 bits
    // and would read pair 0.
    if (i >= DETECT_PKT_HIS_MAX) return 0;
    const uint32_t off = kHisSeq + kHisStride * i;
    return has(pkt, len, off, 4) ? rd32(pkt + off) : 0;
}
void DetectBase::set_pkt_his_seq(uint8_t* pkt, uint32_t i, uint32_t seq) {
    if (i < DETECT_PKT_HIS_MAX) wr32(pkt + kHisSeq + kHisStride * i, seq);
}

uint32_t DetectBase::get_pkt_his_time(const uint8_t* pkt, uint32_t len, uint32_t i) {
    if (i >= DETECT_PKT_HIS_MAX) return 0;
    // For i = 2 this is 52, so the packet needs at least 56 bytes.
    const uint32_t off = kHisTime + kHisStride * i;
    return has(pkt, len, off, 4) ? rd32(pkt + off) : 0;
}
void DetectBase::set_pkt_his_time(uint8_t* pkt, uint32_t i, uint32_t time) {
    if (i < DETECT_PKT_HIS_MAX) wr32(pkt + kHisTime + kHisStride * i, time);
}

uint32_t DetectBase::get_pkt_status(const uint8_t* pkt, uint32_t len) {
    return has(pkt, len, kStatus, 4) ? rd32(pkt + kStatus) : 0;
}
void DetectBase::set_pkt_status(uint8_t* pkt, uint32_t status) {
    // Overwrites the first four bytes of the parameter field, so a packet can carry one or the
    // other.
    wr32(pkt + kStatus, status);
}

void DetectBase::set_pkt_auth_token(uint8_t* pkt, const char* token) {
    // Writes all 64 bytes whatever the text's length, wiping any result or history set earlier.
    set_text_field(pkt + kToken, DETECT_PKT_TOKEN_LEN, token);
}
void DetectBase::set_pkt_auth_para(uint8_t* pkt, const char* para) {
    set_text_field(pkt + kPara, DETECT_PKT_PARA_LEN, para);
}

bool DetectBase::check_pkt_head(const uint8_t* pkt, uint32_t len, uint32_t limit) const {
    // Requiring 20 bytes also covers the version and the magic in both layouts, so a zero from the
    // getters below is real data and not a short packet.
    if (!has(pkt, len, kSeq, 4)) return false;
    const uint32_t seq = get_pkt_seq(pkt, len);
    // In STUN mode the version byte is also the top byte of the test id, so 0x10000001 passes and
    // 0x20000001 fails. With limit 1000, sequence 999 passes and 1000 does not; the signed test
    // matters only for limits above 0x80000000, and a limit of 0 refuses every packet.
    return get_pkt_version(pkt, len) == DETECT_PKT_VERSION && get_pkt_magic(pkt, len) == DETECT_PKT_MAGIC &&
           static_cast<int32_t>(seq) >= 0 && seq < limit;
}
