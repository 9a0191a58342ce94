// Shared helpers of the crypto layer's source files.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

#include "platform/crypto/crypt_seam.h"

namespace crypt_detail {

// Blocks handed out to callers, released (and wiped) by belu_free.
void* Alloc(size_t size);

// Scripted failure code of a call, 0 when the real call should run.
unsigned Failure(crypt_seam::Call which);
// Runs the test's draw hook, if one is set.
void RunDrawHook();

// Digest behind a digest id (40, 41, 43), NULL for any other.
const EVP_MD* DigestOf(unsigned algId);

// Writes len bytes to fd, resuming after signals; the count written before
// the first failure, or len.
size_t WriteAll(int fd, const unsigned char* data, size_t len);

}  // namespace crypt_detail
