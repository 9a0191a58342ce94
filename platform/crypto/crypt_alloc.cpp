#include <cstdint>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

namespace {

// The size is kept in front of the block so that belu_free can wipe it;
// the header keeps the caller's part aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
    size_t size;
};

}  // namespace

void* crypt_detail::Alloc(size_t size) {
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->size = size;
    return header + 1;
}

void belu_free(void* block) {
    if (block == nullptr) {
        return;
    }
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    OPENSSL_cleanse(block, header->size);
    std::free(header);
}
