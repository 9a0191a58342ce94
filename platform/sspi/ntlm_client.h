// The client side of NTLMv2: a user's key from the password, and the
// authenticate message answering a checked challenge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sspi/ntlm_crypto.h"
#include "platform/sspi/ntlm_wire.h"

namespace ntlm {

// Who signs in: the texts as given (UTF-8) and the NT hash of the password;
// the password itself is not kept.
class Credential {
public:
    Credential() = default;
    ~Credential() { wipe(m_nt_hash, sizeof(m_nt_hash)); }
    Credential(const Credential& other) = default;
    Credential& operator=(const Credential& other) = default;

    // false when the hash cannot be computed.
    bool set(std::string_view domain, std::string_view user, std::string_view password);

    const std::string& domain() const { return m_domain; }
    const std::string& user() const { return m_user; }
    const uint8_t* nt_hash() const { return m_nt_hash; }

private:
    std::string m_domain;
    std::string m_user;
    uint8_t m_nt_hash[kDigestSize] = {};
};

// The current time as a Windows FILETIME (100 ns since 1601).
uint64_t filetime_now();

// The authenticate message for challenge; time and client_challenge come
// from the caller so known answers can be checked. false when a hash fails
// or a field does not fit its 16-bit length.
bool build_authenticate_v2(const Credential& cred, const Challenge& challenge, uint64_t time,
                           const uint8_t client_challenge[8], Bytes* out);

// Pieces of the computation, for known-answer checks.
bool ntowf_v2(const Credential& cred, uint8_t out[kDigestSize]);
Bytes utf16le(std::string_view utf8);

}  // namespace ntlm
