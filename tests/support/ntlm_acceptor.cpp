#include "support/ntlm_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ntlmssp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

gss_OID_desc g_ntlmssp = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};

std::string status_text(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (int pass = 0; pass < 2; ++pass) {
        OM_uint32 more = 0;
        OM_uint32 local_minor = 0;
        gss_buffer_desc msg{0, nullptr};
        gss_display_status(&local_minor, pass == 0 ? major : minor, pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                           &g_ntlmssp, &more, &msg);
        text.append(static_cast<const char*>(msg.value), msg.length);
        text += pass == 0 ? " / " : "";
        gss_release_buffer(&local_minor, &msg);
    }
    return text;
}

}  // namespace

NtlmAcceptor::NtlmAcceptor() : ctx_(GSS_C_NO_CONTEXT) {}

NtlmAcceptor::~NtlmAcceptor() {
    OM_uint32 minor = 0;
    auto ctx = static_cast<gss_ctx_id_t>(ctx_);
    if (ctx != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
}

NtlmAcceptor::Step NtlmAcceptor::step(const std::string& in, std::string* out) {
    OM_uint32 minor = 0;
    auto ctx = static_cast<gss_ctx_id_t>(ctx_);
    gss_buffer_desc input{in.size(), const_cast<char*>(in.data())};
    gss_buffer_desc output{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    const OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                                   &source, nullptr, &output, nullptr, nullptr, nullptr);
    ctx_ = ctx;
    out->assign(static_cast<const char*>(output.value), output.length);
    gss_release_buffer(&minor, &output);
    if (GSS_ERROR(major)) {
        *out = status_text(major, minor);
        return Step::Refused;
    }
    if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
        return Step::Continue;
    }
    gss_buffer_desc name{0, nullptr};
    if (source != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
        user_.assign(static_cast<const char*>(name.value), strnlen(static_cast<const char*>(name.value), name.length));
        gss_release_buffer(&minor, &name);
    }
    gss_release_name(&minor, &source);
    return Step::Accepted;
}

int ntlm_message_type(const std::string& token) {
    if (token.size() < 12 || std::memcmp(token.data(), "NTLMSSP\0", 8) != 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(token.data()) + 8;
    return static_cast<int>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned>(p[3]) << 24));
}

void use_ntlm_user_file(const std::string& path, const std::string& lines) {
    std::ofstream(path, std::ios::trunc) << lines;
    setenv("NTLM_USER_FILE", path.c_str(), 1);
}
