// Crypto exports of zel_commonlib: random bytes, ciphers, digests, key files.
#pragma once

#include "zel/crypto_cipher.h"
#include "zel/crypto_random.h"
