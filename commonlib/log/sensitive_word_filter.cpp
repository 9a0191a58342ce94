/*
 * Keeps the registered words in a trie over their lower-cased bytes and replaces them in text by
 * the masks stored with them. AddWord grows the path under the exclusive lock and chains the exact
 * spelling at its last node; FilterText and MatchLength follow the same path through Ends under a
 * shared lock. Nodes and words refer to each other by index, which stays valid when a vector
 * grows, while references do not. Child, AddChild and Ends take no lock themselves, so their
 * callers must hold it.
 */
#include "commonlib/log/sensitive_word_filter.h"

#include <algorithm>
#include <mutex>

namespace {

unsigned char Lower(unsigned char c)
{
    // One byte in, one byte out, with UTF-8 bytes from 0x80 up unchanged, so a length on the
    // lower-cased path is also a length in the original text.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

SensitiveWordFilter& SensitiveWordFilter::Instance()
{
    static SensitiveWordFilter filter;
    return filter;
}

SensitiveWordFilter::SensitiveWordFilter() : m_nodes(1)
{
    // Zero would be a valid index, that of the root, so the table must start out as kNone.
    m_rootChildren.fill(kNone);
}

uint32_t SensitiveWordFilter::Child(uint32_t node, unsigned char byte) const
{
    if (node == 0) {
        return m_rootChildren[byte];
    }
    const auto& children = m_nodes[node].children;
    const auto it = std::lower_bound(children.begin(), children.end(), byte,
                                     [](const std::pair<unsigned char, uint32_t>& e, unsigned char b) { return e.first < b; });
    return it != children.end() && it->first == byte ? it->second : kNone;
}

uint32_t SensitiveWordFilter::AddChild(uint32_t node, unsigned char byte)
{
    const uint32_t existing = Child(node, byte);
    if (existing != kNone) {
        return existing;
    }
    const uint32_t child = static_cast<uint32_t>(m_nodes.size());
    m_nodes.emplace_back();
    // Taken only after emplace_back, which may move the nodes and leave an earlier reference
    // dangling.
    auto& children = m_nodes[node].children;
    const auto it = std::lower_bound(children.begin(), children.end(), byte,
                                     [](const std::pair<unsigned char, uint32_t>& e, unsigned char b) { return e.first < b; });
    children.insert(it, {byte, child});
    if (node == 0) {
        // Child answers for the root from this table alone, so it must follow each insertion
        // there.
        m_rootChildren[byte] = child;
    }
    return child;
}

void SensitiveWordFilter::AddWord(const std::string& word, tagLogRegulation rule)
{
    if (word.empty()) {
        return;
    }
    // Computed before taking the lock: it touches nothing shared.
    std::string mask = MaskByRegulation(word, rule);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    uint32_t node = 0;
    for (const char c : word) {
        node = AddChild(node, Lower(static_cast<unsigned char>(c)));
    }
    for (uint32_t w = m_nodes[node].firstWord; w != kNone; w = m_words[w].next) {
        // "Abc" and "abc" end at the same node but are two entries, each with its own mask.
        if (m_words[w].word == word) {
            return;
        }
    }
    // The new entry becomes the chain's head; its next must take the old firstWord before the line
    // below overwrites it.
    m_words.push_back(WordEntry{word, std::move(mask), m_nodes[node].firstWord});
    m_nodes[node].firstWord = static_cast<uint32_t>(m_words.size() - 1);
}

void SensitiveWordFilter::Ends(std::string_view text, size_t start, std::vector<std::pair<size_t, uint32_t>>& ends) const
{
    ends.clear();
    uint32_t node = 0;
    for (size_t k = start; k < text.size(); ++k) {
        node = Child(node, Lower(static_cast<unsigned char>(text[k])));
        if (node == kNone) {
            return;
        }
        if (m_nodes[node].firstWord != kNone) {
            // Lengths come out ascending: with "ab" and "abcd" registered, "abcx" yields only
            // length 2.
            ends.emplace_back(k + 1 - start, node);
        }
    }
}

size_t SensitiveWordFilter::MatchLength(std::string_view lowerText, size_t start) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    std::vector<std::pair<size_t, uint32_t>> ends;
    Ends(lowerText, start, ends);
    // Spelling is not compared here, so a length may be reported for text that FilterText would
    // leave alone.
    return ends.empty() ? 0 : ends.back().first;
}

std::string SensitiveWordFilter::FilterText(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    std::vector<std::pair<size_t, uint32_t>> ends;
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
        // With "secret" masked as "s****t", "my secret!" hits at i = 3: "my " and the mask are
        // appended, i and copied become 9, and the final append adds "!". Masks are not scanned
        // again.
        out.append(text.substr(copied, i - copied));
        out.append(hit->mask);
        i += hitLen;
        copied = i;
    }
    out.append(text.substr(copied));
    return out;
}
