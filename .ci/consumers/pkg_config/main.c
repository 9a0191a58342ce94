/* A C host built with pkg-config: C headers only. */
#include <zel/base64.h>
#include <zel/trace.h>
#include <zel/xml.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <log directory>\n", argv[0]);
        return 2;
    }
    if (zel_commlib_log_start(2, 1024, 0, argv[1]) != 0) {
        fprintf(stderr, "trace start failed\n");
        return 1;
    }
    char* decoded = NULL;
    const int n = QEB_BASE64Decode("emVs", 4, &decoded);
    const int b64 = n == 3 && memcmp(decoded, "zel", 3) == 0;
    QEB_BASE64Free(&decoded);

    zoxmlNode* root = zoxmlParseBuffer("<a><b>text</b></a>");
    zoxmlNode* b = NULL;
    const int xml =
        root != NULL && zoxmlNode_GetChildNodeByName(root, "b", &b) == 0 && strcmp(zoxmlNode_getValue(b), "text") == 0;
    zoxmlNode_free(root);
    zel_commlib_log_stop();

    printf("pkg-config consumer: base64 %s, xml %s\n", b64 ? "ok" : "FAILED", xml ? "ok" : "FAILED");
    return b64 && xml ? 0 : 1;
}
