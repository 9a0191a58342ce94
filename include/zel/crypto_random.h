/* Random-byte exports of zel_commonlib and the crypto log hook shared by
   every crypto export. */
#pragma once

#include "zel/export.h"

/* Receives one crypto log line (at most 511 characters). */
typedef int (*QEB_ENCRYPT_LogFunc)(const char* text);

/* Sets up the process-wide random generator once; 0 on success or when it
   is already set up, else the crypto library's code. */
ZEL_CAPI unsigned int ZEL_CRYPT_RandInit(void);
/* Fills buf with len random bytes: 0 on success, 1 for a NULL buf or a zero
   len, else the crypto library's code (buf is then not to be used). */
ZEL_CAPI unsigned int ZEL_CPYPT_RealRandom(void* buf, unsigned int len);
/* Releases the generator; the next draw sets it up again. Returns 0. */
ZEL_CAPI unsigned int ZEL_CPYPT_Cleanup(void);
/* Writes len - 1 random characters of [0-9a-zA-Z_] and a NUL into buf:
   0 on success, 1 for a NULL buf, else the code of the failed draw (buf then
   holds the empty string). len 0 writes nothing. */
ZEL_CAPI unsigned int DREM_Gen_Sequence(char* buf, unsigned int len);
/* Stores the crypto log hook (NULL switches logging off); returns it. */
ZEL_CAPI QEB_ENCRYPT_LogFunc QEB_ENCRYPT_RegisterLogFunc(QEB_ENCRYPT_LogFunc func);
