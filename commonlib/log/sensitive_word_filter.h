// Process-wide table of the host's sensitive words, each with the mask
// computed once when it was registered, and the masking rules themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/log.h"

class SensitiveWordFilter {
public:
    static SensitiveWordFilter& Instance();

    // The first registration of a word keeps its mask; empty words are ignored.
    void AddWord(const std::string& word, tagLogRegulation rule);
    // text with every registered word replaced by its mask. The words are
    // found ignoring ASCII case, but replaced only where spelt as registered.
    std::string FilterText(std::string_view text) const;
    // Length of the longest registered word at start of a lower-cased text.
    size_t MatchLength(std::string_view lowerText, size_t start) const;

    static std::string MaskByRegulation(const std::string& text, tagLogRegulation rule);
    static std::string MaskGeneric(const std::string& text);
    // Masks the last number of the first dotted address and cuts the text at
    // its last '?'.
    static void MaskIpInText(std::string& text);

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // The trie lives in one table of nodes. The children of a node are a
    // block of consecutive entries, sorted by byte, and a node with few
    // children also keeps their bytes itself; a node that only one word goes
    // through keeps the rest of that word instead of a chain of nodes. A step
    // down the trie then reads the one entry it lands on, a single cache
    // line, and the rest of a word is compared where that entry already is.
    // A block that is full moves to the end of the table with twice the
    // room; since words are never removed, the blocks left behind and the
    // free room stay below about three entries per live node.
    static constexpr size_t kInlineBytes = 18;
    struct alignas(32) TrieNode {
        uint32_t firstChild = 0;  // index of the node's block of children
        // The words that end here, or at the end of the tail when there is
        // one (the node itself is then no end).
        uint32_t firstWord = kNone;
        uint16_t childCount = 0;
        uint16_t childRoom = 0;  // entries the block holds
        unsigned char byte = 0;  // the byte that leads here from the parent
        uint8_t tailLength = 0;  // not 0: no children, bytes holds the tail
        // The children's bytes in block order while there are at most
        // kInlineBytes of them, or the tail.
        unsigned char bytes[kInlineBytes] = {};
    };
    static_assert(sizeof(TrieNode) == 32);
    // The spellings that share one lower-cased path, chained from the node.
    struct WordEntry {
        std::string word;
        std::string mask;
        uint32_t next;
    };

    SensitiveWordFilter();

    uint32_t Child(uint32_t node, unsigned char byte) const;
    uint32_t AddChild(uint32_t node, unsigned char byte);
    // The node at which the lower-cased word ends, made where missing.
    uint32_t AddPath(const std::string& lower);
    // Turns the first byte of the node's tail into a child of its own.
    void SplitTail(uint32_t node);
    // Moves the node's children to a new block at the end of the table
    // with room for room entries.
    void MoveChildren(uint32_t node, uint16_t room);
    // Every node on the text's path from start at which a word ends, deepest
    // last, as (length, node).
    void Ends(std::string_view text, size_t start, std::vector<std::pair<size_t, uint32_t>>& ends) const;

    // Node 0 is the root; its children are also indexed by byte for speed.
    std::vector<TrieNode> m_nodes;
    std::array<uint32_t, 256> m_rootChildren;
    std::vector<WordEntry> m_words;
    // FilterText only reads, so lines on many threads do not queue behind
    // each other; AddWord writes.
    mutable std::shared_mutex m_mutex;
};
