// Uses an exported class, the cache and a C export of the installed library.
#include <zel/base64.h>
#include <zel/cache.h>
#include <zel/string_helper.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

int main() {
    const std::vector<std::string> parts = StringHelper::Split("a,b,c", ",");
    auto value = std::make_shared<int>(42);
    std::shared_ptr<void> got;
    const bool cached = KIVCache::GetInstance().Put("answer", value) == KIVCache::kOk &&
                        KIVCache::GetInstance().Get("answer", &got) == KIVCache::kOk && got.get() == value.get();
    char* encoded = nullptr;
    const int n = QEB_BASE64Encode(reinterpret_cast<const unsigned char*>("zel"), 3, &encoded);
    const bool b64 = n == 4 && std::strcmp(encoded, "emVs") == 0;
    QEB_BASE64Free(&encoded);
    std::printf("find_package consumer: split into %zu parts, cache %s, base64 %s\n", parts.size(),
                cached ? "ok" : "FAILED", b64 ? "ok" : "FAILED");
    return parts.size() == 3 && cached && b64 ? 0 : 1;
}
