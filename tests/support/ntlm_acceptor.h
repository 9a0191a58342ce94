// The server side of an NTLM handshake for tests: a gss-ntlmssp acceptor
// that checks the client's tokens against the users of the file named by
// NTLM_USER_FILE (lines DOMAIN:user:password).
#pragma once

#include <string>

class NtlmAcceptor {
public:
    enum class Step { Continue, Accepted, Refused };

    NtlmAcceptor();
    ~NtlmAcceptor();
    NtlmAcceptor(const NtlmAcceptor&) = delete;
    NtlmAcceptor& operator=(const NtlmAcceptor&) = delete;

    // in: a raw NTLMSSP message from the client. Continue with the challenge
    // in *out after a negotiate message; Accepted after a good authenticate
    // message; Refused otherwise (with the mechanism's reason in *out).
    Step step(const std::string& in, std::string* out);
    // "DOMAIN\user" once accepted.
    const std::string& user() const { return user_; }

private:
    void* ctx_;
    std::string user_;
};

// Message type of a raw NTLMSSP message (1, 2 or 3), 0 when it is not one.
int ntlm_message_type(const std::string& token);
// Writes an NTLM user file and points NTLM_USER_FILE at it for this process.
void use_ntlm_user_file(const std::string& path, const std::string& lines);
