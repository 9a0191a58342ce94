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

    struct TrieNode {
        std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by byte
        uint32_t firstWord = kNone;                                // set: a word ends here
    };
    // The spellings that share one lower-cased path, chained from the node.
    struct WordEntry {
        std::string word;
        std::string mask;
        uint32_t next;
    };

    SensitiveWordFilter();

    uint32_t Child(uint32_t node, unsigned char byte) const;
    uint32_t AddChild(uint32_t node, unsigned char byte);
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
