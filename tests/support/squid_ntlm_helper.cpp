// An NTLM authentication helper for squid (its stateful helper protocol:
// "YR <negotiate>" -> "TT <challenge>", "KK <authenticate>" -> "AF <user>"
// or "NA <reason>") that answers with a gss-ntlmssp acceptor, which checks
// the users of the file named by NTLM_USER_FILE.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "support/ntlm_acceptor.h"

namespace {

std::string decode(const std::string& text)
{
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as data.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) {
        --len;
    }
    out.resize(len);
    return out;
}

std::string encode(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

int main()
{
    std::unique_ptr<NtlmAcceptor> acceptor;
    for (std::string line; std::getline(std::cin, line);) {
        const std::string verb = line.substr(0, 2);
        const std::string token = line.size() > 3 ? decode(line.substr(3)) : std::string();
        if (verb == "YR") {
            acceptor = std::make_unique<NtlmAcceptor>();
        }
        if ((verb != "YR" && verb != "KK") || !acceptor) {
            std::cout << "BH unexpected request" << std::endl;
            continue;
        }
        std::string out;
        switch (acceptor->step(token, &out)) {
        case NtlmAcceptor::Step::Continue:
            std::cout << "TT " << encode(out) << std::endl;
            break;
        case NtlmAcceptor::Step::Accepted:
            std::cout << "AF " << acceptor->user() << std::endl;
            acceptor.reset();
            break;
        case NtlmAcceptor::Step::Refused:
            std::cout << "NA " << out << std::endl;
            acceptor.reset();
            break;
        }
    }
    return 0;
}
