#include "platform/sspi/sspi.h"

#include <strings.h>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/crypt_api.h"
#include "platform/sspi/ntlm_client.h"
#include "platform/sspi/ntlm_user_file.h"
#include "platform/sspi/ntlm_wire.h"
#include "platform/sspi/sspi_seam.h"

namespace {

// Large enough for any negotiate or authenticate message written here.
constexpr uint32_t kMaxToken = 2888;
constexpr char kPackage[] = "NTLM";
constexpr char kComment[] = "NTLM security package (NTLMv2)";

std::atomic<sspi_seam::LoadFault> g_fault{sspi_seam::LoadFault::None};
std::atomic<size_t> g_load_count{0};
std::atomic<size_t> g_live_libraries{0};
// Only the address of this byte matters: it is the library pointer given to callers and checked
// when they pass it back.
char g_library_token;

struct Credential {
    std::optional<ntlm::Credential> given;  // none: the current user's
};

struct Context {
    enum class Step { Negotiated, Done };
    Step step = Step::Negotiated;
    ntlm::Credential cred;
};

// Handles given out to callers, by number; a handle's lower word is its
// number, its upper word a tag telling credentials from contexts.
template <typename T>
class HandleMap {
public:
    explicit HandleMap(uintptr_t tag) : m_tag(tag) {}

    SspiHandle add(std::shared_ptr<T> entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uintptr_t id = m_next++;
        m_entries.emplace(id, std::move(entry));
        return SspiHandle{id, m_tag};
    }
    std::shared_ptr<T> find(const SspiHandle* handle) {
        if (handle == nullptr || handle->upper != m_tag) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(handle->lower);
        return it == m_entries.end() ? nullptr : it->second;
    }
    bool remove(const SspiHandle* handle) {
        std::shared_ptr<T> entry;  // released outside the lock
        if (handle == nullptr || handle->upper != m_tag) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(handle->lower);
        if (it == m_entries.end()) {
            return false;
        }
        entry = std::move(it->second);
        m_entries.erase(it);
        return true;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.size();
    }

private:
    const uintptr_t m_tag;
    std::mutex m_mutex;
    std::map<uintptr_t, std::shared_ptr<T>> m_entries;
    uintptr_t m_next = 1;
};

HandleMap<Credential>& credentials() {
    static HandleMap<Credential> map(0x43524544);  // "CRED"
    return map;
}

HandleMap<Context>& contexts() {
    static HandleMap<Context> map(0x43545854);  // "CTXT"
    return map;
}

// Owns the package descriptions handed to callers, keyed by their own address, so that
// free_context_buffer can recognise a pointer without dereferencing it.
struct PackageBlocks {
    std::mutex mutex;
    std::map<void*, std::unique_ptr<SspiPackageInfo>> live;
};

PackageBlocks& package_blocks() {
    static PackageBlocks blocks;
    return blocks;
}

SSPI_STATUS query_package_info(const char* package, SspiPackageInfo** info) {
    if (info == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    *info = nullptr;
    uint8_t probe[ntlm::kDigestSize];
    if (package == nullptr || strcasecmp(package, kPackage) != 0 || !ntlm::md4({}, probe)) {
        return SSPI_SEC_E_SECPKG_NOT_FOUND;
    }
    auto block = std::make_unique<SspiPackageInfo>();
    block->capabilities = 0;
    block->version = 1;
    block->rpc_id = 10;
    block->max_token = kMaxToken;
    block->name = const_cast<char*>(kPackage);
    block->comment = const_cast<char*>(kComment);
    PackageBlocks& blocks = package_blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    *info = block.get();
    blocks.live.emplace(block.get(), std::move(block));
    return SSPI_SEC_E_OK;
}

SSPI_STATUS free_context_buffer(void* buffer) {
    PackageBlocks& blocks = package_blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    return blocks.live.erase(buffer) != 0 ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

// An explicit identity: its domain, user and password, the password
// reduced to its hash at once.
SSPI_STATUS acquire_explicit(const SspiAuthIdentity& identity, ntlm::Credential* cred) {
    if (identity.flags != SSPI_IDENTITY_ANSI || identity.user == nullptr || identity.user_length == 0 ||
        (identity.password == nullptr && identity.password_length != 0) ||
        (identity.domain == nullptr && identity.domain_length != 0)) {
        return SSPI_SEC_E_NO_CREDENTIALS;
    }
    const auto text = [](const unsigned char* data, uint32_t len) {
        return std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? len : 0);
    };
    return cred->set(text(identity.domain, identity.domain_length), text(identity.user, identity.user_length),
                     text(identity.password, identity.password_length))
               ? SSPI_SEC_E_OK
               : SSPI_SEC_E_INTERNAL_ERROR;
}

SSPI_STATUS acquire_credentials(const char* /*principal*/, const char* package, uint32_t credential_use,
                                void* /*logon_id*/, void* auth_data, SspiGetKeyFn /*get_key*/, void* /*get_key_arg*/,
                                SspiHandle* credential, SspiTimeStamp* expiry) {
    if (credential == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    if (package == nullptr || strcasecmp(package, kPackage) != 0) {
        return SSPI_SEC_E_SECPKG_NOT_FOUND;
    }
    if ((credential_use & SSPI_CRED_OUTBOUND) == 0) {
        return SSPI_SEC_E_UNSUPPORTED_FUNCTION;
    }
    auto entry = std::make_shared<Credential>();
    if (auth_data != nullptr) {
        entry->given.emplace();
        const SSPI_STATUS status = acquire_explicit(*static_cast<const SspiAuthIdentity*>(auth_data), &*entry->given);
        if (status != SSPI_SEC_E_OK) {
            return status;
        }
    }
    *credential = credentials().add(std::move(entry));
    if (expiry != nullptr) {
        expiry->value = INT64_MAX;
    }
    return SSPI_SEC_E_OK;
}

// "service/host", or a service alone (NTLM does not need the target).
bool valid_target(const char* spn) {
    return spn != nullptr && spn[0] != '\0' && spn[0] != '/';
}

SspiBuffer* token_buffer(SspiBufferDesc* desc) {
    if (desc == nullptr || desc->buffers == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < desc->count; ++i) {
        if (desc->buffers[i].type == SSPI_BUFFER_TOKEN) {
            return &desc->buffers[i];
        }
    }
    return nullptr;
}

// Copies a message into the caller's buffer and wipes the message.
SSPI_STATUS deliver(ntlm::Bytes& msg, SspiBuffer* out) {
    SSPI_STATUS status = SSPI_SEC_E_OK;
    if (msg.size() > out->size) {
        status = SSPI_SEC_E_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(out->data, msg.data(), msg.size());
        out->size = static_cast<uint32_t>(msg.size());
    }
    ntlm::wipe(msg.data(), msg.size());
    return status;
}

SSPI_STATUS negotiate(const Credential& cred, const char* target_name, SspiHandle* new_context, SspiBuffer* out) {
    if (new_context == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    if (!valid_target(target_name)) {
        return SSPI_SEC_E_TARGET_UNKNOWN;
    }
    auto ctx = std::make_shared<Context>();
    if (cred.given.has_value()) {
        ctx->cred = *cred.given;
    } else if (!ntlm::current_user_credential(&ctx->cred)) {
        return SSPI_SEC_E_NO_CREDENTIALS;
    }
    ntlm::Bytes msg = ntlm::build_negotiate();
    const SSPI_STATUS status = deliver(msg, out);
    if (status != SSPI_SEC_E_OK) {
        return status;
    }
    *new_context = contexts().add(std::move(ctx));
    return SSPI_SEC_I_CONTINUE_NEEDED;
}

SSPI_STATUS authenticate(Context& ctx, SspiBufferDesc* input, SspiBuffer* out) {
    if (ctx.step != Context::Step::Negotiated) {
        return SSPI_SEC_E_OUT_OF_SEQUENCE;
    }
    SspiBuffer* in = token_buffer(input);
    if (in == nullptr || in->data == nullptr) {
        return SSPI_SEC_E_INVALID_TOKEN;
    }
    ntlm::Challenge challenge;
    if (ntlm::check_challenge(static_cast<const uint8_t*>(in->data), in->size, &challenge) !=
        ntlm::ChallengeFault::None) {
        return SSPI_SEC_E_INVALID_TOKEN;
    }
    uint8_t client_challenge[8];
    ntlm::Bytes msg;
    if (!SysRandomBytes(client_challenge, sizeof(client_challenge)) ||
        !ntlm::build_authenticate_v2(ctx.cred, challenge, ntlm::filetime_now(), client_challenge, &msg)) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    const SSPI_STATUS status = deliver(msg, out);
    if (status == SSPI_SEC_E_OK) {
        ctx.step = Context::Step::Done;
    }
    return status;
}

SSPI_STATUS initialize_context(SspiHandle* credential, SspiHandle* context, const char* target_name,
                               uint32_t /*context_req*/, uint32_t /*reserved1*/, uint32_t /*target_data_rep*/,
                               SspiBufferDesc* input, uint32_t /*reserved2*/, SspiHandle* new_context,
                               SspiBufferDesc* output, uint32_t* context_attr, SspiTimeStamp* expiry) {
    std::shared_ptr<Credential> cred = credentials().find(credential);
    if (!cred) {
        return SSPI_SEC_E_INVALID_HANDLE;
    }
    SspiBuffer* out = token_buffer(output);
    if (out == nullptr || out->data == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    SSPI_STATUS status;
    if (context == nullptr) {
        status = negotiate(*cred, target_name, new_context, out);
    } else {
        std::shared_ptr<Context> ctx = contexts().find(context);
        if (!ctx) {
            return SSPI_SEC_E_INVALID_HANDLE;
        }
        status = authenticate(*ctx, input, out);
        if (status >= 0 && new_context != nullptr && new_context != context) {
            *new_context = *context;
        }
    }
    if (status < 0) {
        return status;
    }
    if (context_attr != nullptr) {
        *context_attr = 0;
    }
    if (expiry != nullptr) {
        expiry->value = INT64_MAX;
    }
    return status;
}

SSPI_STATUS complete_auth_token(SspiHandle* context, SspiBufferDesc* /*token*/) {
    return contexts().find(context) ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

SSPI_STATUS delete_context(SspiHandle* context) {
    return contexts().remove(context) ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

SSPI_STATUS free_credentials(SspiHandle* credential) {
    return credentials().remove(credential) ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

// The initialisers are positional and must keep the order of the fields in SspiFunctionTable.
SspiFunctionTable g_table = {
    1,
    query_package_info,
    free_context_buffer,
    acquire_credentials,
    initialize_context,
    complete_auth_token,
    delete_context,
    free_credentials,
};

SspiFunctionTable* init_security_interface() {
    return g_fault.load() == sspi_seam::LoadFault::NullTable ? nullptr : &g_table;
}

bool is_provider_name(const char* file_name) {
    const char* base = std::strrchr(file_name, '\\');
    const char* slash = std::strrchr(file_name, '/');
    if (slash != nullptr && (base == nullptr || slash > base)) {
        base = slash;
    }
    base = base != nullptr ? base + 1 : file_name;
    return strcasecmp(base, "secur32.dll") == 0 || strcasecmp(base, "security.dll") == 0;
}

}  // namespace

void* SSPI_LoadLibrary(const char* file_name) {
    if (file_name == nullptr || !is_provider_name(file_name) || g_fault.load() == sspi_seam::LoadFault::NoLibrary) {
        return nullptr;
    }
    ++g_load_count;
    ++g_live_libraries;
    return &g_library_token;
}

void* SSPI_GetProcAddress(void* library, const char* name) {
    if (library != &g_library_token || name == nullptr || std::strcmp(name, "InitSecurityInterfaceA") != 0 ||
        g_fault.load() == sspi_seam::LoadFault::NoEntryPoint) {
        return nullptr;
    }
    return reinterpret_cast<void*>(&init_security_interface);
}

bool SSPI_FreeLibrary(void* library) {
    if (library != &g_library_token) {
        return false;
    }
    size_t live = g_live_libraries.load();
    while (live != 0 && !g_live_libraries.compare_exchange_weak(live, live - 1)) {
    }
    return live != 0;
}

namespace sspi_seam {

void SetLoadFault(LoadFault fault) {
    g_fault.store(fault);
}

size_t LoadCount() {
    return g_load_count.load();
}

size_t LiveLibraries() {
    return g_live_libraries.load();
}

size_t LiveHandles() {
    return credentials().size() + contexts().size();
}

}  // namespace sspi_seam
