// Security support provider layer: the NTLM package behind a function table
// reached through a run-time loaded security library. NTLMv2 is computed
// here over OpenSSL libcrypto (MD4, HMAC-MD5).
//
// Credentials: without an identity, those of the current user, read from
// the first line of the file named by NTLM_USER_FILE when the first token is
// made; with one, the given domain, user and password. Nothing here is
// exported from the shared library.
#pragma once

#include <cstdint>

using SSPI_STATUS = int32_t;

inline constexpr SSPI_STATUS SSPI_SEC_E_OK = 0;
inline constexpr SSPI_STATUS SSPI_SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SSPI_STATUS SSPI_SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SSPI_STATUS SSPI_SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SSPI_STATUS SSPI_SEC_E_INSUFFICIENT_MEMORY = static_cast<SSPI_STATUS>(0x80090300);
inline constexpr SSPI_STATUS SSPI_SEC_E_INVALID_HANDLE = static_cast<SSPI_STATUS>(0x80090301);
inline constexpr SSPI_STATUS SSPI_SEC_E_UNSUPPORTED_FUNCTION = static_cast<SSPI_STATUS>(0x80090302);
inline constexpr SSPI_STATUS SSPI_SEC_E_TARGET_UNKNOWN = static_cast<SSPI_STATUS>(0x80090303);
inline constexpr SSPI_STATUS SSPI_SEC_E_INTERNAL_ERROR = static_cast<SSPI_STATUS>(0x80090304);
inline constexpr SSPI_STATUS SSPI_SEC_E_SECPKG_NOT_FOUND = static_cast<SSPI_STATUS>(0x80090305);
inline constexpr SSPI_STATUS SSPI_SEC_E_INVALID_TOKEN = static_cast<SSPI_STATUS>(0x80090308);
inline constexpr SSPI_STATUS SSPI_SEC_E_LOGON_DENIED = static_cast<SSPI_STATUS>(0x8009030C);
inline constexpr SSPI_STATUS SSPI_SEC_E_NO_CREDENTIALS = static_cast<SSPI_STATUS>(0x8009030E);
inline constexpr SSPI_STATUS SSPI_SEC_E_OUT_OF_SEQUENCE = static_cast<SSPI_STATUS>(0x80090310);
inline constexpr SSPI_STATUS SSPI_SEC_E_BUFFER_TOO_SMALL = static_cast<SSPI_STATUS>(0x80090321);

inline constexpr uint32_t SSPI_CRED_OUTBOUND = 2;
inline constexpr uint32_t SSPI_BUFFER_TOKEN = 2;
inline constexpr uint32_t SSPI_BUFFER_VERSION = 0;
inline constexpr uint32_t SSPI_IDENTITY_ANSI = 1;

// A credentials or context handle; all zero when empty.
struct SspiHandle {
    uintptr_t lower;
    uintptr_t upper;
};

struct SspiBuffer {
    uint32_t size;  // bytes available on input, bytes written on output
    uint32_t type;  // SSPI_BUFFER_TOKEN
    void* data;
};

struct SspiBufferDesc {
    uint32_t version;  // SSPI_BUFFER_VERSION
    uint32_t count;
    SspiBuffer* buffers;
};

struct SspiPackageInfo {
    uint32_t capabilities;
    uint16_t version;
    uint16_t rpc_id;
    uint32_t max_token;  // largest token the package writes
    char* name;
    char* comment;
};

// An explicit identity; the texts are not NUL-terminated necessarily, their
// lengths count bytes without a terminator.
struct SspiAuthIdentity {
    unsigned char* user;
    uint32_t user_length;
    unsigned char* domain;
    uint32_t domain_length;
    unsigned char* password;
    uint32_t password_length;
    uint32_t flags;  // SSPI_IDENTITY_ANSI
};

struct SspiTimeStamp {
    int64_t value;
};

using SspiGetKeyFn = void (*)(void* arg, void* principal, uint32_t key_version, void** key, SSPI_STATUS* status);

using SspiAcquireCredentialsFn = SSPI_STATUS (*)(const char* principal, const char* package, uint32_t credential_use,
                                                 void* logon_id, void* auth_data, SspiGetKeyFn get_key,
                                                 void* get_key_arg, SspiHandle* credential, SspiTimeStamp* expiry);
using SspiInitializeContextFn = SSPI_STATUS (*)(SspiHandle* credential, SspiHandle* context, const char* target_name,
                                                uint32_t context_req, uint32_t reserved1, uint32_t target_data_rep,
                                                SspiBufferDesc* input, uint32_t reserved2, SspiHandle* new_context,
                                                SspiBufferDesc* output, uint32_t* context_attr, SspiTimeStamp* expiry);

struct SspiFunctionTable {
    uint32_t version;
    SSPI_STATUS (*QuerySecurityPackageInfoA)(const char* package, SspiPackageInfo** info);
    SSPI_STATUS (*FreeContextBuffer)(void* buffer);
    SspiAcquireCredentialsFn AcquireCredentialsHandleA;
    SspiInitializeContextFn InitializeSecurityContextA;
    SSPI_STATUS (*CompleteAuthToken)(SspiHandle* context, SspiBufferDesc* token);
    SSPI_STATUS (*DeleteSecurityContext)(SspiHandle* context);
    SSPI_STATUS (*FreeCredentialsHandle)(SspiHandle* credential);
};

using SspiInitSecurityInterfaceFn = SspiFunctionTable* (*)();

// Run-time loading of the security library. The provider answers to the
// file names "secur32.dll" and "security.dll"; any other name gives NULL.
// Each successful load takes a reference that SSPI_FreeLibrary releases.
void* SSPI_LoadLibrary(const char* file_name);
// "InitSecurityInterfaceA" gives an SspiInitSecurityInterfaceFn; any other
// name NULL.
void* SSPI_GetProcAddress(void* library, const char* name);
bool SSPI_FreeLibrary(void* library);
