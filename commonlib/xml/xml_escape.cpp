/*
 * Converts text values to and from escaped form through one table of character and entity pairs.
 * For writing, EscapedSize gives the buffer size and Escape fills it; for reading, Unescape
 * shrinks the text in place.
 */
#include "commonlib/xml/xml_escape.h"

#include <cstring>

namespace zoxml {
namespace {

struct Entity {
    char ch;
    const char* text;
    size_t len;
};

constexpr Entity kEntities[] = {
    {'"', "&quot;", 6}, {'\'', "&apos;", 6}, {'&', "&amp;", 5}, {'<', "&lt;", 4}, {'>', "&gt;", 4},
};

const Entity* EntityOf(char c) {
    for (const Entity& e : kEntities) {
        if (e.ch == c) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

size_t EscapedSize(const char* text) {
    // Starts at 1 for the NUL: a<b gives 1 + 1 + 4 + 1 = 7.
    size_t size = 1;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const Entity* e = EntityOf(*p);
        size += e == nullptr ? 1 : e->len;
    }
    return size;
}

size_t Escape(const char* text, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) {
        return 0;
    }
    size_t used = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const Entity* e = EntityOf(*p);
        const char* piece = e == nullptr ? p : e->text;
        const size_t len = e == nullptr ? 1 : e->len;
        // Equal is refused because the NUL needs a byte: a<b into 5 bytes yields just a, never
        // half an entity.
        if (outSize - used <= len) {
            break;
        }
        std::memcpy(out + used, piece, len);
        used += len;
    }
    out[used] = '\0';
    return used;
}

size_t Unescape(char* text) {
    if (text == nullptr) {
        return 0;
    }
    // dst cannot overtake src, as each entity is longer than its character. Output is not read
    // again, so &amp;lt; becomes &lt; and stops there.
    char* dst = text;
    for (const char* src = text; *src != '\0';) {
        const Entity* hit = nullptr;
        if (*src == '&') {
            for (const Entity& e : kEntities) {
                if (std::strncmp(src, e.text, e.len) == 0) {
                    hit = &e;
                    break;
                }
            }
        }
        if (hit != nullptr) {
            *dst++ = hit->ch;
            src += hit->len;
        } else {
            *dst++ = *src++;
        }
    }
    *dst = '\0';
    return static_cast<size_t>(dst - text);
}

}  // namespace zoxml
