// The filter's trie against a plain scan of the registered words, with
// words over every byte value so that blocks of children grow and move, and
// words that share long prefixes so that the rests kept in single nodes are
// split, while lines are filtered. A binary of its own: the filter is
// process-wide and these words would mask other tests' lines.
#include "commonlib/log/sensitive_word_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// At each position the longest registered word spelt exactly as there.
std::string Reference(const std::map<std::string, std::string>& words, size_t longest, const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (size_t n = std::min(longest, text.size() - i); n > 0 && !replaced; --n) {
            const auto it = words.find(text.substr(i, n));
            if (it != words.end()) {
                out += it->second;
                i += n;
                replaced = true;
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n, bool narrow) {
    static const std::string kNarrow = "abAB";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += narrow ? kNarrow[rng() % kNarrow.size()] : static_cast<char>(rng() % 256);
    }
    return s;
}

// The filter only grows, so the tests share one set of registered words,
// in this order.
std::map<std::string, std::string> g_words;
size_t g_longest = 0;

TEST(WordTrie, MatchesAPlainScanWhileWordsAreAdded) {
    SensitiveWordFilter& filter = SensitiveWordFilter::Instance();
    std::mt19937 rng(99);
    auto& words = g_words;
    size_t& longest = g_longest;
    for (int round = 0; round < 3000; ++round) {
        // Mostly words over a few letters in both cases (deep, shared paths,
        // case variants of one path), some over every byte (wide blocks).
        const bool narrow = rng() % 4 != 0;
        const std::string word = RandomBytes(rng, 1 + rng() % (narrow ? 7 : 3), narrow);
        const auto rule = static_cast<tagLogRegulation>(rng() % 15);
        filter.AddWord(word, rule);
        if (words.emplace(word, SensitiveWordFilter::MaskByRegulation(word, rule)).second) {
            longest = std::max(longest, word.size());
        }
        if (round % 10 == 0) {
            const std::string text = RandomBytes(rng, 200, rng() % 2 == 0);
            ASSERT_EQ(filter.FilterText(text), Reference(words, longest, text)) << "after " << words.size() << " words";
        }
    }
    for (const auto& [word, mask] : words) {
        ASSERT_EQ(filter.FilterText(word), Reference(words, longest, word));
        ASSERT_EQ(filter.MatchLength(word, 0) >= 1, true);
    }
}

// Long words around the length a node keeps of a word's rest, each a
// prefix or a case variant of others, and texts that stop inside them.
TEST(WordTrie, LongWordsPrefixesAndCutTexts) {
    SensitiveWordFilter& filter = SensitiveWordFilter::Instance();
    std::mt19937 rng(5);
    const std::string base = "longwordsharingaprefixwithothers0123456789";
    for (int round = 0; round < 400; ++round) {
        std::string word = base.substr(0, 1 + rng() % base.size());
        if (rng() % 3 == 0) {
            word[rng() % word.size()] = static_cast<char>('A' + rng() % 26);
        }
        const auto rule = static_cast<tagLogRegulation>(rng() % 15);
        filter.AddWord(word, rule);
        if (g_words.emplace(word, SensitiveWordFilter::MaskByRegulation(word, rule)).second) {
            g_longest = std::max(g_longest, word.size());
        }
        const std::string text = "x" + base.substr(0, rng() % (base.size() + 1)) + (rng() % 2 == 0 ? " tail" : "");
        ASSERT_EQ(filter.FilterText(text), Reference(g_words, g_longest, text)) << text;
        ASSERT_EQ(filter.FilterText(word), Reference(g_words, g_longest, word)) << word;
    }
}

}  // namespace
