/* The smallest host: C, the trace log and base64. */
#include <stdio.h>
#include <string.h>

#include <zel/base64.h>
#include <zel/trace.h>

int main(void) {
    /* Trace level 2 (progress) into /tmp/zel_commlib.txt, at most 1024 KB. */
    if (zel_commlib_log_start(2, 1024, 0, "/tmp") != 0) {
        return 1;
    }
    char* encoded = NULL;
    const int n = QEB_BASE64Encode((const unsigned char*)"hello", 5, &encoded);
    printf("base64(\"hello\") = %s (%d characters)\n", encoded ? encoded : "", n);
    const int right = n == 8 && strcmp(encoded, "aGVsbG8=") == 0;
    QEB_BASE64Free(&encoded); /* every buffer the base64 calls return */
    zel_commlib_log_stop();
    return right ? 0 : 1;
}
