#include "commonlib/nettools/httptunnel/curl_sspi.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

// Written under mutex. table is non-null only while library is loaded, and release_pending is true
// only while pins is above zero.
struct SspiGlobal {
    std::mutex mutex;
    void* library = nullptr;
    std::atomic<const SspiFunctionTable*> table{nullptr};
    size_t pins = 0;
    bool release_pending = false;
};

SspiGlobal& sspi_state() {
    static SspiGlobal state;
    return state;
}

// Caller holds the state's mutex.
void release_library(SspiGlobal& state) {
    if (state.library != nullptr) {
        SSPI_FreeLibrary(state.library);
    }
    state.library = nullptr;
    state.table.store(nullptr);
    state.release_pending = false;
}

void free_text(unsigned char*& text, uint32_t& length, bool secret) {
    if (text != nullptr) {
        if (secret) {
            memset_s(text, length + 1U, 0, length + 1U);
        }
        DREM_FREE(text);
    }
    text = nullptr;
    length = 0;
}

}  // namespace

void* sspi_load_library(const char* file_name) {
    return SSPI_LoadLibrary(file_name);
}

void sspi_global_init() {
    SspiGlobal& state = sspi_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A release still waiting for handshakes is called off: the library stays.
    state.release_pending = false;
    if (state.library != nullptr) {
        return;
    }
    state.library = sspi_load_library("secur32.dll");
    if (state.library == nullptr) {
        ZEL_TRACE(0, "sspi_global_init", "load_library failed");
        return;
    }
    auto init_interface =
        reinterpret_cast<SspiInitSecurityInterfaceFn>(SSPI_GetProcAddress(state.library, "InitSecurityInterfaceA"));
    if (init_interface == nullptr) {
        ZEL_TRACE(0, "sspi_global_init", "pInitSecurityInterface is null");
        release_library(state);
        return;
    }
    const SspiFunctionTable* table = init_interface();
    if (table == nullptr) {
        ZEL_TRACE(0, "sspi_global_init", "pInitSecurityInterface failed");
        release_library(state);
        return;
    }
    state.table.store(table);
}

void sspi_global_cleanup() {
    SspiGlobal& state = sspi_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pins != 0) {
        state.release_pending = true;
        return;
    }
    release_library(state);
}

const SspiFunctionTable* sspi_function_table() {
    return sspi_state().table.load();
}

const SspiFunctionTable* sspi_pin_function_table() {
    SspiGlobal& state = sspi_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    const SspiFunctionTable* table = state.table.load();
    if (table == nullptr || state.release_pending) {
        return nullptr;
    }
    ++state.pins;
    return table;
}

void sspi_unpin_function_table() {
    SspiGlobal& state = sspi_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pins != 0 && --state.pins == 0 && state.release_pending) {
        release_library(state);
    }
}

char* sspi_auth_build_spn(const char* service, const char* host) {
    if (service == nullptr || host == nullptr) {
        return nullptr;
    }
    const size_t size = strlen(service) + strlen(host) + 2;
    auto* spn = static_cast<char*>(DREM_MALLOC(size));
    if (spn == nullptr) {
        return nullptr;
    }
    if (sprintf_s(spn, size, "%s/%s", service, host) < 1) {
        ZEL_TRACE(0, "sspi_auth_build_spn", "secure function return error");
    }
    return spn;
}

int sspi_create_identity(const char* user, const char* password, SspiAuthIdentity* identity) {
    if (identity == nullptr) {
        return -1;
    }
    memset_s(identity, sizeof(*identity), 0, sizeof(*identity));
    if (user == nullptr) {
        return -1;
    }
    const char* separator = strchr(user, '\\');
    if (separator == nullptr) {
        separator = strchr(user, '/');
    }
    const char* name = separator != nullptr ? separator + 1 : user;
    const size_t domain_len = separator != nullptr ? static_cast<size_t>(separator - user) : 0;

    identity->user = reinterpret_cast<unsigned char*>(DREM_StrDup(name, __LINE__, __FILE__));
    identity->domain = static_cast<unsigned char*>(DREM_MALLOC(domain_len + 1));
    identity->password =
        password != nullptr ? reinterpret_cast<unsigned char*>(DREM_StrDup(password, __LINE__, __FILE__)) : nullptr;
    if (identity->user == nullptr || identity->domain == nullptr || identity->password == nullptr) {
        sspi_free_identity(identity);
        return -1;
    }
    identity->user_length = static_cast<uint32_t>(strlen(name));
    const errno_t err = strncpy_s(reinterpret_cast<char*>(identity->domain), domain_len + 1, user, domain_len);
    if (err != 0) {
        ZEL_TRACE(0, "sspi_create_identity", "secure func return err:%u", static_cast<unsigned>(err));
    }
    identity->domain_length = static_cast<uint32_t>(domain_len);
    identity->password_length = static_cast<uint32_t>(strlen(password));
    identity->flags = SSPI_IDENTITY_ANSI;
    return 0;
}

void sspi_free_identity(SspiAuthIdentity* identity) {
    if (identity == nullptr) {
        return;
    }
    if (identity->password != nullptr && identity->password_length == 0) {
        identity->password_length = static_cast<uint32_t>(strlen(reinterpret_cast<char*>(identity->password)));
    }
    free_text(identity->user, identity->user_length, false);
    free_text(identity->domain, identity->domain_length, false);
    free_text(identity->password, identity->password_length, true);
}
