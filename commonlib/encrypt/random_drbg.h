// Seeding of the process-wide random generator: the system source and the
// callbacks through which the crypto layer draws seeds from it.
#pragma once

// Fills buf from the system's crypto provider: 0 on success, 1 on failure
// (logged with the system's error number).
unsigned sys_gen_random(unsigned char* buf, unsigned len);

// Deliver len bytes of the system source in a new block (*out) and return
// len; 0 on failure, with nothing left allocated.
unsigned drbg_get_entropy(void* ctx, unsigned char** out, unsigned ignored, unsigned len);
unsigned drbg_get_nonce(void* ctx, unsigned char** out, unsigned ignored, unsigned len);
void drbg_cleanup_entropy(void* ctx, unsigned char* buf);
void drbg_cleanup_nonce(void* ctx, unsigned char* buf);
