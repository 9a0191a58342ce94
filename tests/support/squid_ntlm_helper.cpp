// An NTLM authentication helper for squid (its stateful helper protocol:
// "YR <negotiate>" -> "TT <challenge>", "KK <authenticate>" -> "AF <user>"
// or "NA <reason>") that answers with a gss-ntlmssp acceptor, which checks
// the users of the file named by NTLM_USER_FILE.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "support/helper_base64.h"
#include "support/ntlm_acceptor.h"

int main() {
    std::unique_ptr<NtlmAcceptor> acceptor;
    for (std::string line; std::getline(std::cin, line);) {
        const std::string verb = line.substr(0, 2);
        const std::string token = line.size() > 3 ? helper_base64::decode(line.substr(3)) : std::string();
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
                std::cout << "TT " << helper_base64::encode(out) << std::endl;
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
