#include "commonlib/nettools/httptunnel/ntlm_sspi.h"

#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/sspi/ntlm_wire.h"
#include "platform/vardex/vardex.h"
#include "zel/base64.h"

namespace {

constexpr char kNtlm[] = "NTLM";
constexpr char kEmptyType2[] = "NTLM handshake failure (empty type-2 message)\n";
constexpr char kBadType2[] = "NTLM handshake failure (bad type-2 message: %s, %d bytes)";

void free_secret(unsigned char*& buf, size_t size) {
    if (buf != nullptr) {
        memset_s(buf, size, 0, size);
        DREM_FREE(buf);
    }
    buf = nullptr;
}

// base64 of the first size bytes of the output token into *out; the output
// token is wiped afterwards.
int encode_output(SspiNtlmContext* ctx, uint32_t size, char** out, uint32_t* out_len) {
    char* encoded = nullptr;
    const int len = size != 0 ? QEB_BASE64Encode(ctx->output_token, static_cast<int>(size), &encoded) : 0;
    memset_s(ctx->output_token, ctx->token_max, 0, ctx->token_max);
    if (len <= 0 || encoded == nullptr) {
        if (encoded != nullptr) {
            QEB_BASE64Free(&encoded);
        }
        return -1;
    }
    *out = encoded;
    *out_len = static_cast<uint32_t>(len);
    return 0;
}

SspiBufferDesc output_desc(SspiNtlmContext* ctx, SspiBuffer* buffer) {
    buffer->size = ctx->token_max;
    buffer->type = SSPI_BUFFER_TOKEN;
    buffer->data = ctx->output_token;
    return SspiBufferDesc{SSPI_BUFFER_VERSION, 1, buffer};
}

}  // namespace

bool sspi_auth_is_ntlm_supported() {
    const SspiFunctionTable* table = sspi_pin_function_table();
    if (table == nullptr) {
        return false;
    }
    SspiPackageInfo* info = nullptr;
    const bool supported = table->QuerySecurityPackageInfoA(kNtlm, &info) == SSPI_SEC_E_OK;
    if (info != nullptr) {
        table->FreeContextBuffer(info);
    }
    sspi_unpin_function_table();
    return supported;
}

void sspi_auth_cleanup_ntlm(SspiNtlmContext* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The handles need the table they came from; the buffers are ours and
    // are released even without one (a challenge may be stored before any
    // handle exists).
    const SspiFunctionTable* table = ctx->table;
    if (ctx->context != nullptr) {
        if (table != nullptr) {
            table->DeleteSecurityContext(ctx->context);
        }
        DREM_FREE(ctx->context);
        ctx->context = nullptr;
    }
    if (ctx->credentials != nullptr) {
        if (table != nullptr) {
            table->FreeCredentialsHandle(ctx->credentials);
        }
        DREM_FREE(ctx->credentials);
        ctx->credentials = nullptr;
    }
    sspi_free_identity(ctx->p_identity);
    ctx->p_identity = nullptr;
    free_secret(ctx->input_token, ctx->input_token_len);
    ctx->input_token_len = 0;
    free_secret(ctx->output_token, ctx->token_max);
    ctx->token_max = 0;
    if (ctx->spn != nullptr) {
        DREM_FREE(ctx->spn);
        ctx->spn = nullptr;
    }
    if (table != nullptr) {
        ctx->table = nullptr;
        sspi_unpin_function_table();
    }
}

int sspi_auth_create_ntlm_type1_message(const char* user, const char* password, const char* service, const char* host,
                                        SspiNtlmContext* ctx, char** out, uint32_t* out_len) {
    if (ctx == nullptr || out == nullptr || out_len == nullptr || sspi_function_table() == nullptr) {
        return -1;
    }
    sspi_auth_cleanup_ntlm(ctx);
    ctx->table = sspi_pin_function_table();
    if (ctx->table == nullptr) {
        return -1;
    }
    const SspiFunctionTable* table = ctx->table;

    SspiPackageInfo* info = nullptr;
    if (table->QuerySecurityPackageInfoA(kNtlm, &info) != SSPI_SEC_E_OK || info == nullptr) {
        ZEL_TRACE(0, "sspi_auth_create_ntlm_type1_message", "SSPI: couldn't get auth info");
        return -1;
    }
    ctx->token_max = info->max_token;
    table->FreeContextBuffer(info);

    ctx->output_token = static_cast<unsigned char*>(DREM_MALLOC_ZERO(ctx->token_max));
    if (ctx->output_token == nullptr) {
        return -1;
    }
    if (user != nullptr && user[0] != '\0') {
        const int ret = sspi_create_identity(user, password, &ctx->identity);
        if (ret != 0) {
            return ret;
        }
        ctx->p_identity = &ctx->identity;
    } else {
        ctx->p_identity = nullptr;
    }

    ctx->credentials = static_cast<SspiHandle*>(DREM_MALLOC_ZERO(sizeof(SspiHandle)));
    if (ctx->credentials == nullptr) {
        return -1;
    }
    SspiTimeStamp expiry{};
    if (table->AcquireCredentialsHandleA(nullptr, kNtlm, SSPI_CRED_OUTBOUND, nullptr, ctx->p_identity, nullptr, nullptr,
                                         ctx->credentials, &expiry) != SSPI_SEC_E_OK) {
        return -1;
    }
    ctx->context = static_cast<SspiHandle*>(DREM_MALLOC_ZERO(sizeof(SspiHandle)));
    if (ctx->context == nullptr) {
        return -1;
    }
    ctx->spn = sspi_auth_build_spn(service, host);
    if (ctx->spn == nullptr) {
        return -1;
    }

    SspiBuffer buffer{};
    SspiBufferDesc desc = output_desc(ctx, &buffer);
    uint32_t attrs = 0;
    const SSPI_STATUS status = table->InitializeSecurityContextA(ctx->credentials, nullptr, ctx->spn, 0, 0, 0, nullptr,
                                                                 0, ctx->context, &desc, &attrs, &expiry);
    if (status == SSPI_SEC_I_COMPLETE_NEEDED || status == SSPI_SEC_I_COMPLETE_AND_CONTINUE) {
        table->CompleteAuthToken(ctx->context, &desc);
    } else if (status == SSPI_SEC_E_INSUFFICIENT_MEMORY) {
        return -1;
    } else if (status != SSPI_SEC_E_OK && status != SSPI_SEC_I_CONTINUE_NEEDED) {
        return -1;
    }
    if (status == SSPI_SEC_E_OK || status == SSPI_SEC_I_CONTINUE_NEEDED) {
        ZEL_TRACE(2, "sspi_auth_create_ntlm_type1_message", "status=%x", static_cast<unsigned>(status));
    }
    return encode_output(ctx, buffer.size, out, out_len);
}

int sspi_auth_decode_ntlm_type2_message(const char* challenge, SspiNtlmContext* ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    if (challenge == nullptr || challenge[0] == '\0' || challenge[0] == '=') {
        ZEL_TRACE(0, "sspi_auth_decode_ntlm_type2_message", "%s", kEmptyType2);
        return -1;
    }
    char* decoded = nullptr;
    const int len = QEB_BASE64Decode(challenge, static_cast<int>(strlen(challenge)), &decoded);
    if (len <= 0 || decoded == nullptr) {
        if (decoded != nullptr) {
            QEB_BASE64Free(&decoded);
        }
        ZEL_TRACE(0, "sspi_auth_decode_ntlm_type2_message", "%s", kEmptyType2);
        return -1;
    }
    // The proxy's bytes are checked whole here, before any part of the
    // security layer reads a field of them.
    const ntlm::ChallengeFault fault =
        ntlm::check_challenge(reinterpret_cast<const uint8_t*>(decoded), static_cast<size_t>(len), nullptr);
    if (fault != ntlm::ChallengeFault::None) {
        memset_s(decoded, static_cast<size_t>(len), 0, static_cast<size_t>(len));
        QEB_BASE64Free(&decoded);
        ZEL_TRACE(0, "sspi_auth_decode_ntlm_type2_message", kBadType2, ntlm::fault_text(fault), len);
        return -1;
    }
    // A second challenge replaces the first.
    free_secret(ctx->input_token, ctx->input_token_len);
    ctx->input_token = reinterpret_cast<unsigned char*>(decoded);
    ctx->input_token_len = static_cast<uint32_t>(len);
    return 0;
}

int sspi_auth_create_ntlm_type3_message(const char* /*unused1*/, const char* /*unused2*/, SspiNtlmContext* ctx,
                                        char** out, uint32_t* out_len) {
    if (ctx == nullptr || out == nullptr || out_len == nullptr || ctx->table == nullptr || ctx->context == nullptr ||
        ctx->output_token == nullptr || ctx->input_token == nullptr) {
        return -1;
    }
    const SspiFunctionTable* table = ctx->table;
    SspiBuffer in_buffer{ctx->input_token_len, SSPI_BUFFER_TOKEN, ctx->input_token};
    SspiBufferDesc in_desc{SSPI_BUFFER_VERSION, 1, &in_buffer};
    SspiBuffer out_buffer{};
    SspiBufferDesc out_desc = output_desc(ctx, &out_buffer);
    uint32_t attrs = 0;
    SspiTimeStamp expiry{};
    const SSPI_STATUS status = table->InitializeSecurityContextA(ctx->credentials, ctx->context, ctx->spn, 0, 0, 0,
                                                                 &in_desc, 0, ctx->context, &out_desc, &attrs, &expiry);
    if (status != SSPI_SEC_E_OK) {
        ZEL_TRACE(0, "sspi_auth_create_ntlm_type3_message", "NTLM handshake failure (type-3 message): Status=%x len=%d",
                  static_cast<unsigned>(status), static_cast<int>(ctx->token_max));
        return -1;
    }
    const int ret = encode_output(ctx, out_buffer.size, out, out_len);
    sspi_auth_cleanup_ntlm(ctx);
    return ret;
}
