// A proxy's NTLM challenge as the tunnel gets it, base64 text from the
// Proxy-Authenticate header, through the decoding step and the
// authenticate token that answers it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "commonlib/nettools/httptunnel/ntlm_sspi.h"
#include "platform/os_adapter/drem_os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = [] {
        sspi_global_init();
        return sspi_function_table() != nullptr;
    }();
    if (!loaded) {
        return 0;
    }
    // The header value ends at its line end: the text has no NUL.
    const std::string challenge(reinterpret_cast<const char*>(data), size);
    if (challenge.find('\0') != std::string::npos) {
        return -1;
    }
    SspiNtlmContext ctx{};
    char* token = nullptr;
    uint32_t len = 0;
    if (sspi_auth_create_ntlm_type1_message("TESTDOM\\alice", "Secret1", "HTTP", "proxy.test", &ctx, &token, &len) ==
        0) {
        DREM_MemFreeD(token, __LINE__, __FILE__);
        token = nullptr;
        if (sspi_auth_decode_ntlm_type2_message(challenge.c_str(), &ctx) == 0 &&
            sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &ctx, &token, &len) == 0) {
            DREM_MemFreeD(token, __LINE__, __FILE__);
        }
    }
    sspi_auth_cleanup_ntlm(&ctx);
    return 0;
}
