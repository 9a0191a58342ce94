#include "platform/sspi/ntlm_client.h"

#include <chrono>
#include <cstring>

#include <locale.h>
#include <wctype.h>

namespace ntlm {

namespace {

// Seconds from 1601 to 1970, in 100 ns units.
constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
constexpr uint32_t kAnswerFlags = kClientFlags | kNegotiateTargetInfo | kTargetTypeDomain | kTargetTypeServer;

// One code point of UTF-8 text at *at; a byte that does not start a valid
// sequence stands for itself (Latin-1), as a Windows ANSI text would.
uint32_t next_code_point(std::string_view text, size_t* at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(*at);
    size_t extra = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
    }
    if (extra == 0 || extra >= text.size() - *at) {
        ++*at;
        return lead;
    }
    uint32_t cp = lead & (0x3F >> extra);
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t b = byte(*at + i);
        if ((b & 0xC0) != 0x80) {
            ++*at;
            return lead;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*at;
        return lead;
    }
    *at += extra + 1;
    return cp;
}

// A locale with the full Unicode case tables, made once for the process and
// never freed (a handshake may run while statics are destroyed); nullptr
// when the system cannot make it.
locale_t unicode_ctype() {
    static const locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return made;
}

// One UTF-16 unit upper-cased; surrogate halves stay as they are, and so
// does a letter whose capital lies outside the 16-bit range.
uint16_t upper_unit(uint16_t unit, locale_t unicode) {
    if (unicode == static_cast<locale_t>(0)) {
        return unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - 'a' + 'A') : unit;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        return unit;
    }
    const wint_t upper = towupper_l(unit, unicode);
    return upper <= 0xFFFF ? static_cast<uint16_t>(upper) : unit;
}

// The NTLMv2 hash takes the user name upper-cased in full, as Windows does:
// a u with umlaut becomes its capital, not only the ASCII letters around it.
Bytes upper_utf16le(std::string_view text) {
    Bytes out = utf16le(text);
    const locale_t unicode = unicode_ctype();
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const uint16_t unit = upper_unit(static_cast<uint16_t>(out[i] | (out[i + 1] << 8)), unicode);
        out[i] = static_cast<uint8_t>(unit & 0xFF);
        out[i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return out;
}

Bytes oem(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

Bytes utf16le(std::string_view utf8) {
    Bytes out;
    out.reserve(utf8.size() * 2);
    for (size_t at = 0; at < utf8.size();) {
        uint32_t cp = next_code_point(utf8, &at);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u16(out, static_cast<uint16_t>(0xD800 | (cp >> 10)));
            put_u16(out, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            put_u16(out, static_cast<uint16_t>(cp));
        }
    }
    return out;
}

bool Credential::set(std::string_view domain, std::string_view user, std::string_view password) {
    Bytes unicode = utf16le(password);
    const bool ok = md4(unicode, m_nt_hash);
    wipe(unicode.data(), unicode.size());
    if (!ok) {
        wipe(m_nt_hash, sizeof(m_nt_hash));
        return false;
    }
    m_domain.assign(domain);
    m_user.assign(user);
    return true;
}

uint64_t filetime_now() {
    const auto since_1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(since_1970.count() / 100) + kUnixEpochAsFiletime;
}

bool ntowf_v2(const Credential& cred, uint8_t out[kDigestSize]) {
    // The user name is upper-cased, the domain is taken as it is.
    Bytes name = upper_utf16le(cred.user());
    const Bytes domain = utf16le(cred.domain());
    const bool ok = hmac_md5({cred.nt_hash(), kDigestSize}, {name, domain}, out);
    wipe(name.data(), name.size());
    return ok;
}

bool build_authenticate_v2(const Credential& cred, const Challenge& challenge, uint64_t time,
                           const uint8_t client_challenge[8], Bytes* out) {
    uint8_t key[kDigestSize];
    if (!ntowf_v2(cred, key)) {
        return false;
    }
    const std::span<const uint8_t> server_challenge(challenge.server_challenge, 8);
    const std::span<const uint8_t> client(client_challenge, 8);

    // The client's blob: version 1.1, reserved, time, client challenge,
    // reserved, the server's AV pairs as sent, reserved.
    Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
    put_u64(blob, challenge.timestamp.value_or(time));
    blob.insert(blob.end(), client.begin(), client.end());
    put_u32(blob, 0);
    blob.insert(blob.end(), challenge.target_info, challenge.target_info + challenge.target_info_len);
    put_u32(blob, 0);

    Authenticate fields;
    uint8_t proof[kDigestSize];
    bool ok = hmac_md5(key, {server_challenge, blob}, proof);
    fields.nt_response.assign(proof, proof + kDigestSize);
    fields.nt_response.insert(fields.nt_response.end(), blob.begin(), blob.end());
    if (challenge.timestamp.has_value()) {
        // With a server time the LMv2 answer is left out: 24 zero bytes.
        fields.lm_response.assign(24, 0);
    } else {
        uint8_t lm[kDigestSize];
        ok = ok && hmac_md5(key, {server_challenge, client}, lm);
        fields.lm_response.assign(lm, lm + kDigestSize);
        fields.lm_response.insert(fields.lm_response.end(), client.begin(), client.end());
    }
    wipe(key, sizeof(key));
    if (!ok) {
        return false;
    }

    fields.flags = challenge.flags & kAnswerFlags;
    if ((fields.flags & kNegotiateUnicode) != 0) {
        fields.flags &= ~kNegotiateOem;
        fields.domain = utf16le(cred.domain());
        fields.user = utf16le(cred.user());
    } else {
        fields.flags |= kNegotiateOem;
        fields.domain = oem(cred.domain());
        fields.user = oem(cred.user());
    }
    for (const Bytes* part : {&fields.lm_response, &fields.nt_response, &fields.domain, &fields.user}) {
        if (part->size() > 0xFFFF) {
            return false;
        }
    }
    *out = build_authenticate(fields);
    return true;
}

}  // namespace ntlm
