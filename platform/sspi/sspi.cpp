/*
 * Carries out the client side of NTLM authentication by turning SSPI-style calls into GSSAPI
 * calls. A caller takes a library reference, looks up the entry point and gets the function table
 * from it. Through the table it acquires credentials, then calls initialize_context with each
 * reply from the peer for as long as the result is SSPI_SEC_I_CONTINUE_NEEDED. Credentials and
 * contexts live in two process-wide maps, and callers hold only numbered handles, which they give
 * back through the table. An atomic fault setting can make the loading steps fail.
 */
#include "platform/sspi/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_ntlmssp.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/sspi/sspi_seam.h"

namespace {

// Large enough for any negotiate or authenticate message the mechanism writes.
constexpr uint32_t kMaxToken = 2888;
constexpr char kPackage[] = "NTLM";
constexpr char kComment[] = "NTLM security package (GSSAPI gss-ntlmssp)";

gss_OID_desc g_ntlmssp_oid = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};

std::atomic<sspi_seam::LoadFault> g_fault{sspi_seam::LoadFault::None};
std::atomic<size_t> g_load_count{0};
std::atomic<size_t> g_live_libraries{0};
// Only the address of this byte matters: it is the library pointer given to callers and checked
// when they pass it back.
char g_library_token;

// Overwrites bytes that carried a password or a token.
void wipe(void* data, size_t size)
{
    if (data != nullptr && size != 0) {
        // explicit_bzero is not removed by the optimiser, unlike a memset on memory that is about
        // to be freed.
        explicit_bzero(data, size);
    }
}

// Wipes before releasing, because the length and pointer are gone afterwards. An empty buffer is
// fine, since wipe() skips it.
void release_buffer(gss_buffer_desc* buffer)
{
    OM_uint32 minor = 0;
    wipe(buffer->value, buffer->length);
    gss_release_buffer(&minor, buffer);
}

struct Credential {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;  // none: the current user's
    ~Credential()
    {
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&minor, &cred);
        }
    }
};

// State of one handshake. The target name is kept beside the GSSAPI context because every
// gss_init_sec_context call takes it, while import_target runs only on the first one.
struct Context {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
    ~Context()
    {
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        }
        if (target != GSS_C_NO_NAME) {
            gss_release_name(&minor, &target);
        }
    }
};

// Handles given out to callers, by number; a handle's lower word is its
// number, its upper word a tag telling credentials from contexts.
template <typename T>
class HandleMap {
public:
    explicit HandleMap(uintptr_t tag) : m_tag(tag) {}

    // Numbers count upwards and are not reused after a removal, so a stale handle finds nothing
    // instead of somebody else's entry. They start at 1, which keeps an all-zero handle from
    // matching.
    SspiHandle add(std::shared_ptr<T> entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uintptr_t id = m_next++;
        m_entries.emplace(id, std::move(entry));
        return SspiHandle{id, m_tag};
    }
    // Returns shared ownership, so an entry stays alive for a call in progress even if another
    // thread removes its handle meanwhile. The lock covers the lookup only, not the use of the
    // entry.
    std::shared_ptr<T> find(const SspiHandle* handle)
    {
        if (handle == nullptr || handle->upper != m_tag) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(handle->lower);
        return it == m_entries.end() ? nullptr : it->second;
    }
    bool remove(const SspiHandle* handle)
    {
        // Declared before the lock and therefore destroyed after it, so the GSSAPI release calls
        // in the entry's destructor do not hold up other users of the map.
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
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.size();
    }

private:
    const uintptr_t m_tag;
    std::mutex m_mutex;
    std::map<uintptr_t, std::shared_ptr<T>> m_entries;
    uintptr_t m_next = 1;
};

HandleMap<Credential>& credentials()
{
    static HandleMap<Credential> map(0x43524544);  // "CRED"
    return map;
}

HandleMap<Context>& contexts()
{
    static HandleMap<Context> map(0x43545854);  // "CTXT"
    return map;
}

// Owns the package descriptions handed to callers, keyed by their own address, so that
// free_context_buffer can recognise a pointer without dereferencing it.
struct PackageBlocks {
    std::mutex mutex;
    std::map<void*, std::unique_ptr<SspiPackageInfo>> live;
};

PackageBlocks& package_blocks()
{
    static PackageBlocks blocks;
    return blocks;
}

// Asks GSSAPI at run time whether the NTLM mechanism is installed; a failed query counts as
// absent.
bool ntlm_mechanism_present()
{
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs))) {
        return false;
    }
    int present = 0;
    gss_test_oid_set_member(&minor, &g_ntlmssp_oid, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    return present != 0;
}

// Translates the routine error part of a GSSAPI result. Every value returned here is negative,
// which initialize_context relies on to tell failures from progress. Anything not listed, calling
// errors included, becomes an internal error.
SSPI_STATUS status_of(OM_uint32 major)
{
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_NO_CRED:
        return SSPI_SEC_E_NO_CREDENTIALS;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
        return SSPI_SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        return SSPI_SEC_E_TARGET_UNKNOWN;
    case GSS_S_NO_CONTEXT:
        return SSPI_SEC_E_INVALID_HANDLE;
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED:
        return SSPI_SEC_E_LOGON_DENIED;
    default:
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
}

SSPI_STATUS query_package_info(const char* package, SspiPackageInfo** info)
{
    if (info == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    *info = nullptr;
    if (package == nullptr || strcasecmp(package, kPackage) != 0 || !ntlm_mechanism_present()) {
        return SSPI_SEC_E_SECPKG_NOT_FOUND;
    }
    auto block = std::make_unique<SspiPackageInfo>();
    block->capabilities = 0;
    block->version = 1;
    block->rpc_id = 10;
    block->max_token = kMaxToken;
    // Name and comment point at static text, so freeing the block releases the structure alone.
    block->name = const_cast<char*>(kPackage);
    block->comment = const_cast<char*>(kComment);
    PackageBlocks& blocks = package_blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    *info = block.get();
    // The key is computed before emplace runs, and std::move is only a cast at that point, so
    // block.get() still yields the address. After this line block is empty, which is why *info is
    // set first.
    blocks.live.emplace(block.get(), std::move(block));
    return SSPI_SEC_E_OK;
}

SSPI_STATUS free_context_buffer(void* buffer)
{
    PackageBlocks& blocks = package_blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    // Erasing the map entry frees the block. A second call with the same pointer finds nothing and
    // returns SSPI_SEC_E_INVALID_HANDLE.
    return blocks.live.erase(buffer) != 0 ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

// An explicit identity becomes credentials of "DOMAIN\user" (or "user")
// with its password.
SSPI_STATUS acquire_explicit(const SspiAuthIdentity& identity, gss_cred_id_t* cred)
{
    // A null password is accepted only with length zero, which stands for an empty password. A
    // missing user is refused here instead of falling back to the current user's credentials.
    if (identity.flags != SSPI_IDENTITY_ANSI || identity.user == nullptr || identity.user_length == 0 ||
        (identity.password == nullptr && identity.password_length != 0)) {
        return SSPI_SEC_E_NO_CREDENTIALS;
    }
    std::string name;
    if (identity.domain != nullptr && identity.domain_length != 0) {
        // The lengths decide where the texts end, as they need no terminator. Domain "CORP" with
        // length 4 and user "ann" with length 3 give "CORP\ann".
        name.assign(reinterpret_cast<const char*>(identity.domain), identity.domain_length);
        name += '\\';
    }
    name.append(reinterpret_cast<const char*>(identity.user), identity.user_length);

    OM_uint32 minor = 0;
    gss_buffer_desc name_buf{name.size(), name.data()};
    gss_name_t gss_name = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_C_NT_USER_NAME, &gss_name);
    if (GSS_ERROR(major)) {
        return SSPI_SEC_E_NO_CREDENTIALS;
    }
    std::vector<char> password(identity.password_length + 1, '\0');
    if (identity.password_length != 0) {
        std::memcpy(password.data(), identity.password, identity.password_length);
    }
    gss_buffer_desc pwd_buf{identity.password_length, password.data()};
    gss_OID_set_desc mechs{1, &g_ntlmssp_oid};
    major = gss_acquire_cred_with_password(&minor, gss_name, &pwd_buf, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                           cred, nullptr, nullptr);
    // Wiped before the result is looked at, so the local copy of the password is cleared on
    // success and failure alike.
    wipe(password.data(), password.size());
    gss_release_name(&minor, &gss_name);
    return GSS_ERROR(major) ? SSPI_SEC_E_NO_CREDENTIALS : SSPI_SEC_E_OK;
}

SSPI_STATUS acquire_credentials(const char* /*principal*/, const char* package, uint32_t credential_use,
                                void* /*logon_id*/, void* auth_data, SspiGetKeyFn /*get_key*/,
                                void* /*get_key_arg*/, SspiHandle* credential, SspiTimeStamp* expiry)
{
    if (credential == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }
    if (package == nullptr || strcasecmp(package, kPackage) != 0) {
        return SSPI_SEC_E_SECPKG_NOT_FOUND;
    }
    // Tests one bit, so 2 and 3 are accepted and 1 is refused: only the initiating side is
    // implemented.
    if ((credential_use & SSPI_CRED_OUTBOUND) == 0) {
        return SSPI_SEC_E_UNSUPPORTED_FUNCTION;
    }
    auto entry = std::make_shared<Credential>();
    // Without an identity the entry keeps GSS_C_NO_CREDENTIAL and nothing is looked up yet, so
    // missing default credentials show only in initialize_context.
    if (auth_data != nullptr) {
        const SSPI_STATUS status = acquire_explicit(*static_cast<const SspiAuthIdentity*>(auth_data), &entry->cred);
        if (status != SSPI_SEC_E_OK) {
            return status;
        }
    }
    *credential = credentials().add(std::move(entry));
    if (expiry != nullptr) {
        // Reports the largest time value; the lifetime is not queried from the mechanism.
        expiry->value = INT64_MAX;
    }
    return SSPI_SEC_E_OK;
}

// "service/host" names the host-based service "service@host"; without a
// host, the service of this machine (NTLM does not need the target).
SSPI_STATUS import_target(const char* spn, gss_name_t* target)
{
    std::string text = spn != nullptr ? spn : "";
    const size_t slash = text.find('/');
    // Only the first slash counts. "HTTP/web01" becomes "HTTP@web01", "HTTP/" becomes "HTTP", and
    // "/" becomes empty and is refused below. A name without a slash is passed on unchanged.
    if (slash != std::string::npos) {
        if (slash + 1 == text.size()) {
            text.erase(slash);
        } else {
            text[slash] = '@';
        }
    }
    if (text.empty()) {
        return SSPI_SEC_E_TARGET_UNKNOWN;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc buf{text.size(), text.data()};
    const OM_uint32 major = gss_import_name(&minor, &buf, GSS_C_NT_HOSTBASED_SERVICE, target);
    return GSS_ERROR(major) ? SSPI_SEC_E_TARGET_UNKNOWN : SSPI_SEC_E_OK;
}

// Finds the first token buffer in the list and skips other types; null means the caller supplied
// none.
SspiBuffer* token_buffer(SspiBufferDesc* desc)
{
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

// Runs one step of the handshake. A null context starts a new one and needs new_context, and the
// input is ignored; a given context continues it, needs a non-empty input token, and ignores
// target_name.
SSPI_STATUS initialize_context(SspiHandle* credential, SspiHandle* context, const char* target_name,
                               uint32_t /*context_req*/, uint32_t /*reserved1*/, uint32_t /*target_data_rep*/,
                               SspiBufferDesc* input, uint32_t /*reserved2*/, SspiHandle* new_context,
                               SspiBufferDesc* output, uint32_t* context_attr, SspiTimeStamp* expiry)
{
    // Contexts keep no reference to their credentials, so the credentials handle must stay valid
    // until the last step of the handshake.
    std::shared_ptr<Credential> cred = credentials().find(credential);
    if (!cred) {
        return SSPI_SEC_E_INVALID_HANDLE;
    }
    SspiBuffer* out = token_buffer(output);
    if (out == nullptr || out->data == nullptr) {
        return SSPI_SEC_E_INTERNAL_ERROR;
    }

    std::shared_ptr<Context> ctx;
    gss_buffer_desc in_token{0, nullptr};
    if (context != nullptr) {
        ctx = contexts().find(context);
        if (!ctx) {
            return SSPI_SEC_E_INVALID_HANDLE;
        }
        SspiBuffer* in = token_buffer(input);
        if (in == nullptr || in->data == nullptr || in->size == 0) {
            return SSPI_SEC_E_INVALID_TOKEN;
        }
        in_token.length = in->size;
        in_token.value = in->data;
    } else {
        if (new_context == nullptr) {
            return SSPI_SEC_E_INTERNAL_ERROR;
        }
        ctx = std::make_shared<Context>();
        const SSPI_STATUS status = import_target(target_name, &ctx->target);
        if (status != SSPI_SEC_E_OK) {
            return status;
        }
    }

    OM_uint32 minor = 0;
    gss_buffer_desc out_token{0, nullptr};
    OM_uint32 ret_flags = 0;
    // ctx->ctx is empty on the first step and filled in by the mechanism; later steps pass the
    // same value back to continue.
    const OM_uint32 major = gss_init_sec_context(&minor, cred->cred, &ctx->ctx, ctx->target, &g_ntlmssp_oid, 0, 0,
                                                 GSS_C_NO_CHANNEL_BINDINGS,
                                                 context != nullptr ? &in_token : GSS_C_NO_BUFFER, nullptr,
                                                 &out_token, &ret_flags, nullptr);
    SSPI_STATUS status = SSPI_SEC_E_OK;
    if (GSS_ERROR(major)) {
        status = status_of(major);
    } else if (out_token.length > out->size) {
        status = SSPI_SEC_E_BUFFER_TOO_SMALL;
    } else {
        if (out_token.length != 0) {
            std::memcpy(out->data, out_token.value, out_token.length);
        }
        // The field changes meaning from capacity to bytes written, so a caller reusing the buffer
        // must restore the capacity before the next step. A failed call leaves it untouched.
        out->size = static_cast<uint32_t>(out_token.length);
        status = (major & GSS_S_CONTINUE_NEEDED) != 0 ? SSPI_SEC_I_CONTINUE_NEEDED : SSPI_SEC_E_OK;
    }
    release_buffer(&out_token);
    // SSPI_SEC_I_CONTINUE_NEEDED is positive and passes, while error codes have the top bit set
    // and are negative. A context from a failed first step was never registered and is freed here;
    // on a later step the handle stays registered until delete_context.
    if (status < 0) {
        return status;
    }
    // Only the first step registers a context. Later steps copy the same handle if asked, so both
    // copies name one entry and a single delete_context ends it.
    if (context == nullptr) {
        *new_context = contexts().add(std::move(ctx));
    } else if (new_context != nullptr && new_context != context) {
        *new_context = *context;
    }
    if (context_attr != nullptr) {
        *context_attr = 0;
    }
    if (expiry != nullptr) {
        expiry->value = INT64_MAX;
    }
    return status;
}

// Has nothing to complete, since initialize_context never returns a status asking for it; it only
// checks that the handle is live.
SSPI_STATUS complete_auth_token(SspiHandle* context, SspiBufferDesc* /*token*/)
{
    return contexts().find(context) ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

SSPI_STATUS delete_context(SspiHandle* context)
{
    return contexts().remove(context) ? SSPI_SEC_E_OK : SSPI_SEC_E_INVALID_HANDLE;
}

SSPI_STATUS free_credentials(SspiHandle* credential)
{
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

SspiFunctionTable* init_security_interface()
{
    return g_fault.load() == sspi_seam::LoadFault::NullTable ? nullptr : &g_table;
}

// Compares what follows the last separator of either kind, ignoring case: in "C:\lib/Secur32.DLL"
// the slash comes after the backslash, leaving "Secur32.DLL", which matches.
bool is_provider_name(const char* file_name)
{
    const char* base = std::strrchr(file_name, '\\');
    const char* slash = std::strrchr(file_name, '/');
    if (slash != nullptr && (base == nullptr || slash > base)) {
        base = slash;
    }
    base = base != nullptr ? base + 1 : file_name;
    return strcasecmp(base, "secur32.dll") == 0 || strcasecmp(base, "security.dll") == 0;
}

}  // namespace

// Opens no file: each success returns the same pointer and adds one reference, and a refused name
// or an injected fault changes neither counter.
void* SSPI_LoadLibrary(const char* file_name)
{
    if (file_name == nullptr || !is_provider_name(file_name) || g_fault.load() == sspi_seam::LoadFault::NoLibrary) {
        return nullptr;
    }
    ++g_load_count;
    ++g_live_libraries;
    return &g_library_token;
}

void* SSPI_GetProcAddress(void* library, const char* name)
{
    if (library != &g_library_token || name == nullptr || std::strcmp(name, "InitSecurityInterfaceA") != 0 ||
        g_fault.load() == sspi_seam::LoadFault::NoEntryPoint) {
        return nullptr;
    }
    // The caller must cast this back to SspiInitSecurityInterfaceFn before calling it.
    return reinterpret_cast<void*>(&init_security_interface);
}

bool SSPI_FreeLibrary(void* library)
{
    if (library != &g_library_token) {
        return false;
    }
    size_t live = g_live_libraries.load();
    // Decrements without going below zero. A failed exchange reloads live, and a successful one
    // leaves the old count in it. If two threads release the last reference, one moves 1 to 0 and
    // returns true, while the other sees 0 and returns false.
    while (live != 0 && !g_live_libraries.compare_exchange_weak(live, live - 1)) {
    }
    return live != 0;
}

namespace sspi_seam {

// The fault stays in force until it is set back to None.
void SetLoadFault(LoadFault fault)
{
    g_fault.store(fault);
}

size_t LoadCount()
{
    return g_load_count.load();
}

size_t LiveLibraries()
{
    return g_live_libraries.load();
}

// The maps are locked one after the other, so the sum is exact only while no other thread adds or
// removes handles.
size_t LiveHandles()
{
    return credentials().size() + contexts().size();
}

}  // namespace sspi_seam
