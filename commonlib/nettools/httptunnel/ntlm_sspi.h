// NTLM over the SSPI layer, with every token in base64 as it travels in the
// proxy headers: we produce message 1 (negotiate), take the proxy's
// message 2 (challenge) and answer with message 3 (authenticate). A tunnel
// keeps one context for its whole handshake.
#pragma once

#include <cstdint>

#include "platform/sspi/sspi.h"

// All zero at the start (and after sspi_auth_cleanup_ntlm).
struct SspiNtlmContext {
    SspiHandle* credentials;
    SspiHandle* context;
    SspiAuthIdentity identity;
    SspiAuthIdentity* p_identity;  // NULL: the current user's credentials
    uint32_t token_max;
    unsigned char* output_token;
    unsigned char* input_token;
    uint32_t input_token_len;
    char* spn;
    // The function table this context's handles came from, held until the
    // context is cleaned up so the library cannot go away under it.
    const SspiFunctionTable* table;
};

bool sspi_auth_is_ntlm_supported();
// user and password NULL: the current user. The base64 token goes to *out
// (release with DREM_MemFreeD). 0, or non-zero on failure.
int sspi_auth_create_ntlm_type1_message(const char* user, const char* password, const char* service, const char* host,
                                        SspiNtlmContext* ctx, char** out, uint32_t* out_len);
int sspi_auth_decode_ntlm_type2_message(const char* challenge, SspiNtlmContext* ctx);
int sspi_auth_create_ntlm_type3_message(const char* unused1, const char* unused2, SspiNtlmContext* ctx, char** out,
                                        uint32_t* out_len);
// Releases everything the context holds, wiping the tokens.
void sspi_auth_cleanup_ntlm(SspiNtlmContext* ctx);
