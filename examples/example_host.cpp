// A minimal host of zel_commonlib: it switches the library trace on in a
// fresh directory, drives a few exports (base64, a digest, an XML document,
// a masked module log), switches the logs off and shows what the library
// wrote.
#include "zel/base64.h"
#include "zel/crypto.h"
#include "zel/log.h"
#include "zel/trace.h"
#include "zel/xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void ShowFile(const std::filesystem::path& file) {
    std::cout << "---- " << file.string() << " ----\n";
    std::ifstream in(file);
    if (!in) {
        std::cout << "(no file)\n";
        return;
    }
    std::cout << in.rdbuf();
}

bool Base64Demo() {
    const char text[] = "zel_commonlib";
    char* encoded = nullptr;
    const int n =
        QEB_BASE64Encode(reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)), &encoded);
    char* decoded = nullptr;
    const int m = encoded ? QEB_BASE64Decode(encoded, n, &decoded) : 0;
    std::cout << "base64: \"" << text << "\" -> \"" << (encoded ? encoded : "") << "\" -> \""
              << std::string(decoded ? decoded : "", decoded ? static_cast<size_t>(m) : 0) << "\"\n";
    const bool right =
        n == 20 && std::strcmp(encoded, "emVsX2NvbW1vbmxpYg==") == 0 && m == 13 && std::memcmp(decoded, text, 13) == 0;
    QEB_BASE64Free(&encoded);
    QEB_BASE64Free(&decoded);
    return right;
}

bool DigestDemo() {
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char md[64] = {};
    unsigned int mdLen = sizeof md;
    if (ZEL_CRYPT_digest(1, abc, sizeof abc, md, &mdLen, nullptr) != 0) {
        std::cout << "sha-256: failed\n";
        return false;
    }
    char hex[2 * sizeof md + 1] = {};
    zel_cvt_hex(md, mdLen, hex, sizeof hex);
    std::cout << "sha-256(\"abc\") = " << hex << "\n";
    return std::strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0;
}

bool XmlDemo() {
    // The root is the first top-level element.
    zoxmlNode* doc = zoxmlParseBuffer("<session id=\"7\"><server>media.example</server><port>443</port></session>");
    zoxmlNode* session = doc;
    zoxmlNode* server = nullptr;
    zoxmlNode* id = nullptr;
    bool right = false;
    if (doc != nullptr && zoxmlNode_GetChildNodeByName(session, "server", &server) == 0 &&
        zoxmlNode_GetAttributeByName(session, "id", &id) == 0) {
        std::cout << "xml: session " << zoxmlNode_getValue(id) << " server " << zoxmlNode_getValue(server) << " ("
                  << zoxmlNode_GetNumOfChildNode(session) << " children)\n";
        right = std::strcmp(zoxmlNode_getValue(id), "7") == 0 &&
                std::strcmp(zoxmlNode_getValue(server), "media.example") == 0 &&
                zoxmlNode_GetNumOfChildNode(session) == 2;
    } else {
        std::cout << "xml: parse failed\n";
    }
    zoxmlNode_free(doc);
    return right;
}

// The sensitive word has to be registered before the line that contains it is logged. The file is
// shown after UnInitLog, once the module log has been shut down.
void ModuleLogDemo(const std::string& dir) {
    std::string path = dir + "/example_module.txt";
    InitLog("example", path.data(), 1024, 3, LOGGER_LEVEL_INFO);
    AddSensitiveWord("13812345678", LOG_REGULATION_PHONE);
    DoLog("example", LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "main", __FILE__, __LINE__,
          "calling %s from the example host", "13812345678");
    UnInitLog("example");
    ShowFile(path);
}

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "zel_example_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::cout << "log directory: " << dir << "\n";

    if (zel_commlib_log_start(3, 1024, 0, dir.c_str()) != 0) {
        std::cerr << "zel_commlib_log_start failed\n";
        return 1;
    }
    // Refused: level above 3. Nothing is written for it.
    std::cout << "set_log_params(level 4) -> " << zel_commlib_set_log_params(4, 1024, 0, dir.c_str()) << "\n";
    // Accepted: the trace is already on, so this changes level and size limit.
    std::cout << "set_log_params(level 2, 50000 KB) -> " << zel_commlib_set_log_params(2, 50000, 0, dir.c_str())
              << "\n";

    const bool base64 = Base64Demo();
    const bool digest = DigestDemo();
    const bool xml = XmlDemo();
    ModuleLogDemo(dir);

    zel_commlib_log_stop();
    ShowFile(std::filesystem::path(dir) / "zel_commlib.txt");
    const bool right = base64 && digest && xml;
    std::cout << "base64, digest and xml " << (right ? "right" : "WRONG") << "\n";
    return right ? 0 : 1;
}
