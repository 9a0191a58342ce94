// The process-wide security support provider: loaded once, its function
// table kept for the process, and the identity and SPN helpers of the NTLM
// handshake.
#pragma once

#include <cstdint>

#include "platform/sspi/sspi.h"

// Loads the security library once; later calls do nothing while it is loaded.
void sspi_global_init();
// Releases the library. While handshakes still hold the function table the
// release waits for the last of them to end; no new handshake starts then.
void sspi_global_cleanup();
void* sspi_load_library(const char* file_name);

// The function table, or NULL when not loaded.
const SspiFunctionTable* sspi_function_table();
// A reference on the function table for one handshake: the library is not
// released while it is held. NULL when not loaded or being released.
const SspiFunctionTable* sspi_pin_function_table();
void sspi_unpin_function_table();

// "service/host" in tagged memory (release with DREM_MemFreeD), or NULL.
char* sspi_auth_build_spn(const char* service, const char* host);
// Splits "DOMAIN\user" (or "DOMAIN/user") and copies user, domain and
// password into identity. 0, or -1 on failure (nothing left allocated).
int sspi_create_identity(const char* user, const char* password, SspiAuthIdentity* identity);
// Frees the texts (the password wiped first) and clears the pointers.
void sspi_free_identity(SspiAuthIdentity* identity);
