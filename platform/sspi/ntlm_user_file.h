// The current user's NTLM credential on a system without a logon session
// to take it from: the first line of the file named by NTLM_USER_FILE
// ("DOMAIN:user:password"), the same source gss-ntlmssp reads.
#pragma once

#include "platform/sspi/ntlm_client.h"

namespace ntlm {

// false when the variable is unset, the file cannot be read or its first
// line is not DOMAIN:user:password with a user name.
bool current_user_credential(Credential* out);

}  // namespace ntlm
