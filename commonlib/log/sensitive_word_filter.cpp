/*
 * Finds registered words in text with a byte trie and replaces each with its mask. AddWord
 * lower-cases a word, lets AddPath walk or extend the trie, and chains the spelling with its mask
 * in m_words from the node it gets back. FilterText runs Ends wherever a byte can begin a word,
 * then takes the longest end whose stored spelling equals the text. Nodes and words refer to each
 * other by index, because both vectors reallocate as they grow. The trie methods take no lock
 * themselves: AddWord calls them under an exclusive hold of m_mutex, the readers under a shared
 * one.
 */
#include "commonlib/log/sensitive_word_filter.h"

#include <algorithm>
#include <mutex>

namespace {

// Only A to Z change, whatever the locale; other bytes, UTF-8 sequences included, pass through.
// One byte gives one byte, so a length found on the lower-cased path also fits the original text.
unsigned char Lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

SensitiveWordFilter& SensitiveWordFilter::Instance() {
    static SensitiveWordFilter filter;
    return filter;
}

// The root exists from the start, so index 0 is never a child and Ends can run before the first
// AddWord.
SensitiveWordFilter::SensitiveWordFilter() : m_nodes(1) {
    m_rootChildren.fill(kNone);
}

uint32_t SensitiveWordFilter::Child(uint32_t node, unsigned char byte) const {
    if (node == 0) {
        return m_rootChildren[byte];
    }
    const TrieNode& parent = m_nodes[node];
    // Up to 18 children are found in the parent's own bytes, where position k matches entry k of
    // the block. From the 19th on, bytes is no longer kept up and the sorted block is searched.
    if (parent.childCount <= kInlineBytes) {
        for (uint32_t k = 0; k < parent.childCount; ++k) {
            if (parent.bytes[k] == byte) {
                return parent.firstChild + k;
            }
        }
        return kNone;
    }
    const TrieNode* first = m_nodes.data() + parent.firstChild;
    const TrieNode* last = first + parent.childCount;
    const TrieNode* it =
        std::lower_bound(first, last, byte, [](const TrieNode& n, unsigned char b) { return n.byte < b; });
    return it != last && it->byte == byte ? static_cast<uint32_t>(it - m_nodes.data()) : kNone;
}

void SensitiveWordFilter::MoveChildren(uint32_t node, uint16_t room) {
    // A copy, because resize may reallocate the table and leave a reference dangling. Blocks
    // further down stay put: the moved children carry their firstChild along.
    const TrieNode parent = m_nodes[node];
    const uint32_t first = static_cast<uint32_t>(m_nodes.size());
    m_nodes.resize(m_nodes.size() + room);
    std::copy_n(m_nodes.begin() + parent.firstChild, parent.childCount, m_nodes.begin() + first);
    m_nodes[node].firstChild = first;
    m_nodes[node].childRoom = room;
    if (node == 0) {
        for (uint32_t i = first; i < first + parent.childCount; ++i) {
            m_rootChildren[m_nodes[i].byte] = i;
        }
    }
}

uint32_t SensitiveWordFilter::AddChild(uint32_t node, unsigned char byte) {
    const uint32_t existing = Child(node, byte);
    if (existing != kNone) {
        return existing;
    }
    if (m_nodes[node].childCount == m_nodes[node].childRoom) {
        // At most 256 children: the room never has to pass 256.
        const uint16_t room =
            m_nodes[node].childRoom == 0 ? 1 : static_cast<uint16_t>(std::min(2 * m_nodes[node].childRoom, 256));
        MoveChildren(node, room);
    }
    TrieNode& parent = m_nodes[node];
    const auto first = m_nodes.begin() + parent.firstChild;
    const auto last = first + parent.childCount;
    const auto at = std::lower_bound(first, last, byte, [](const TrieNode& n, unsigned char b) { return n.byte < b; });
    // Shifts the larger siblings up by one, into the entry the room check above guarantees. Their
    // indexes change, so an index obtained earlier for a child of this node may be stale; for the
    // root, m_rootChildren is rewritten from the new child on.
    std::copy_backward(at, last, last + 1);
    TrieNode child;
    child.byte = byte;
    *at = child;
    ++parent.childCount;
    const uint32_t index = static_cast<uint32_t>(at - m_nodes.begin());
    if (parent.childCount <= kInlineBytes) {
        unsigned char* bytes = parent.bytes;
        const uint32_t pos = index - parent.firstChild;
        std::copy_backward(bytes + pos, bytes + parent.childCount - 1, bytes + parent.childCount);
        bytes[pos] = byte;
    }
    if (node == 0) {
        for (uint32_t i = index; i < parent.firstChild + parent.childCount; ++i) {
            m_rootChildren[m_nodes[i].byte] = i;
        }
    }
    return index;
}

// The tail is copied out first, because AddChild writes into the node's bytes and may reallocate
// the table, after which n must not be used. The words move along with the tail: a node with tail
// "word" becomes a plain node with a child 'w' holding "ord".
void SensitiveWordFilter::SplitTail(uint32_t node) {
    TrieNode& n = m_nodes[node];
    unsigned char tail[kInlineBytes] = {};
    const uint8_t length = n.tailLength;
    std::copy_n(n.bytes, length, tail);
    const uint32_t words = n.firstWord;
    n.tailLength = 0;
    n.firstWord = kNone;
    const uint32_t child = AddChild(node, tail[0]);
    TrieNode& c = m_nodes[child];
    c.firstWord = words;
    c.tailLength = static_cast<uint8_t>(length - 1);
    std::copy_n(tail + 1, length - 1, c.bytes);
}

// With "password" stored as node 'p' and tail "assword", adding "pass" splits the tail once per
// shared byte. After the last 's' the loop ends on a node with tail "word", which is split as
// well, so that "pass" gets a node of its own.
uint32_t SensitiveWordFilter::AddPath(const std::string& lower) {
    uint32_t node = 0;
    size_t k = 0;
    while (k < lower.size()) {
        if (m_nodes[node].tailLength != 0) {
            const std::string_view rest = std::string_view(lower).substr(k);
            if (rest ==
                std::string_view(reinterpret_cast<const char*>(m_nodes[node].bytes), m_nodes[node].tailLength)) {
                return node;  // another spelling of the word the tail ends
            }
            SplitTail(node);
        }
        const unsigned char byte = static_cast<unsigned char>(lower[k]);
        const uint32_t existing = Child(node, byte);
        if (existing != kNone) {
            node = existing;
            ++k;
            continue;
        }
        node = AddChild(node, byte);
        ++k;
        const size_t rest = lower.size() - k;
        // A longer rest gets one node per byte until it fits: in an empty trie a 30-byte word
        // takes 12 nodes and a tail of 18.
        if (rest != 0 && rest <= kInlineBytes) {
            // A new branch: the rest of the word stays in its first node.
            TrieNode& leaf = m_nodes[node];
            leaf.tailLength = static_cast<uint8_t>(rest);
            std::copy_n(lower.data() + k, rest, leaf.bytes);
            return node;
        }
    }
    if (m_nodes[node].tailLength != 0) {
        SplitTail(node);  // a word ends where a longer one's tail begins
    }
    return node;
}

void SensitiveWordFilter::AddWord(const std::string& word, tagLogRegulation rule) {
    if (word.empty()) {
        return;
    }
    // Computed before taking the lock: it touches nothing shared.
    std::string mask = MaskByRegulation(word, rule);
    std::string lower = word;
    for (char& c : lower) {
        c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
    }
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    const uint32_t node = AddPath(lower);
    // "Token" and "token" reach the same node and are told apart only here; each has its own entry
    // and mask.
    for (uint32_t w = m_nodes[node].firstWord; w != kNone; w = m_words[w].next) {
        if (m_words[w].word == word) {
            return;
        }
    }
    m_words.push_back(WordEntry{word, std::move(mask), m_nodes[node].firstWord});
    m_nodes[node].firstWord = static_cast<uint32_t>(m_words.size() - 1);
}

// Lengths count from start. With "pass" and "password" registered, the text "password" yields 4
// and 8, and "passwort" only 4, since the tail "ord" fails on its last byte.
void SensitiveWordFilter::Ends(std::string_view text, size_t start,
                               std::vector<std::pair<size_t, uint32_t>>& ends) const {
    ends.clear();
    uint32_t node = 0;
    for (size_t k = start; k < text.size(); ++k) {
        const TrieNode& n = m_nodes[node];
        if (n.tailLength != 0) {
            // The last word on this path, if the text spells the rest of it.
            if (text.size() - k < n.tailLength) {
                return;
            }
            for (size_t t = 0; t < n.tailLength; ++t) {
                if (Lower(static_cast<unsigned char>(text[k + t])) != n.bytes[t]) {
                    return;
                }
            }
            ends.emplace_back(k + n.tailLength - start, node);
            return;
        }
        node = Child(node, Lower(static_cast<unsigned char>(text[k])));
        if (node == kNone) {
            return;
        }
        // When the node has a tail, firstWord belongs to the tail's end, which the next round
        // compares.
        if (m_nodes[node].firstWord != kNone && m_nodes[node].tailLength == 0) {
            ends.emplace_back(k + 1 - start, node);
        }
    }
}

// Spelling is not compared here, so a length can come back where FilterText replaces nothing. The
// result is 0 when no word matches or start is at or past the end.
size_t SensitiveWordFilter::MatchLength(std::string_view lowerText, size_t start) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    std::vector<std::pair<size_t, uint32_t>> ends;
    Ends(lowerText, start, ends);
    return ends.empty() ? 0 : ends.back().first;
}

std::string SensitiveWordFilter::FilterText(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::vector<std::pair<size_t, uint32_t>> ends;
    // Held to the end, since ends carries node indexes and hit points into m_words, and an AddWord
    // could invalidate both.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    size_t copied = 0;  // text before this index is already in out
    size_t i = 0;
    while (i < text.size()) {
        if (m_rootChildren[Lower(static_cast<unsigned char>(text[i]))] == kNone) {
            ++i;
            continue;
        }
        Ends(text, i, ends);
        // Longest first; a longer word spelt differently must not hide a
        // shorter one that is spelt as registered.
        const WordEntry* hit = nullptr;
        size_t hitLen = 0;
        // With "Pass" and "password" registered, "Password" ends at 4 and 8; the 8 fails on
        // spelling, so the 4 is masked and "word" stays.
        for (auto e = ends.rbegin(); e != ends.rend() && hit == nullptr; ++e) {
            const std::string_view candidate = text.substr(i, e->first);
            for (uint32_t w = m_nodes[e->second].firstWord; w != kNone; w = m_words[w].next) {
                if (m_words[w].word == candidate) {
                    hit = &m_words[w];
                    hitLen = e->first;
                    break;
                }
            }
        }
        if (hit == nullptr) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out.append(hit->mask);
        // Resuming behind the hit keeps hits from overlapping and masks from being scanned again.
        i += hitLen;
        copied = i;
    }
    out.append(text.substr(copied));
    return out;
}
