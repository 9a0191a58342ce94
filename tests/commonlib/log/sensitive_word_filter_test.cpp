/*
 * Checks the masking rules, the masking of addresses in free text and the search for registered
 * words by comparing exact output strings. The rule tests are tables: each entry goes through
 * MaskByRegulation by way of Mask, and a failure names the rule and the text. The search tests
 * register words in the single filter of the process and then pass texts through it. Those words
 * stay registered for later tests, so a new test must avoid texts that contain them by accident.
 * The last test repeats the main paths with inputs of about 16384 bytes.
 */
#include "commonlib/log/sensitive_word_filter.h"
#include "zel/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Stars(size_t n) {
    return std::string(n, '*');
}

// head, n stars, tail (built by appending: g++ 12 warns wrongly about
// overlapping copies for a literal + string at -O3).
std::string Masked(const std::string& head, size_t n, const std::string& tail = "") {
    std::string out = head;
    out.append(n, '*');
    out.append(tail);
    return out;
}

// Takes the rule as an int so that tables can hold values outside the enum, such as 99 and -1.
std::string Mask(const std::string& text, int rule) {
    return SensitiveWordFilter::MaskByRegulation(text, static_cast<tagLogRegulation>(rule));
}

// The fields are in the order the tables use: rule number, input, expected mask.
struct RuleCase {
    int rule;
    std::string text;
    std::string expected;
};

void ExpectRules(const RuleCase* begin, const RuleCase* end) {
    for (const RuleCase* c = begin; c != end; ++c) {
        EXPECT_EQ(Mask(c->text, c->rule), c->expected) << "rule " << c->rule << " on '" << c->text << "'";
    }
}

// Texts of up to three bytes become all stars, one for each byte, before the rule has a say. Rule
// 14, for instance, would otherwise leave "abc" as it is.
TEST(MaskByRegulation, ShortTextsWhateverTheRule) {
    for (int rule : {0, 1, 2, 3, 6, 7, 8, 11, 12, 13, 14, 99}) {
        EXPECT_EQ(Mask("", rule), "");
        EXPECT_EQ(Mask("a", rule), "*");
        EXPECT_EQ(Mask("ab", rule), "**");
        EXPECT_EQ(Mask("abc", rule), "***");
        EXPECT_EQ(Mask("\xE5\xBC\xA0", rule), "***") << "three bytes of one character";
    }
}

TEST(MaskByRegulation, IdAndName) {
    // Exactly 32 hex digits of either case pass rule 1 unmasked. One digit more, or 32 characters
    // that are not all hex as in at32, and just the first character stays.
    const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    const std::string at32 = "a@bcdefghijklmnopqrstuvwxyz01234";
    // Rule 2 keeps the first character and counts characters, not bytes: three of three bytes each
    // give one and two stars. A four-byte character counts as two, so "a", the emoji and "b" give
    // a and three stars; at the front it is starred as well. A text that is not valid UTF-8 gives
    // an empty string.
    const RuleCase cases[] = {
        {1, hex32, hex32},
        {1, at32, Masked("a", 31)},
        {1, "abcdef", "a*****"},
        {1, hex32 + "0", Masked("0", 32)},
        {2, "Zhang", "Z****"},
        {2, "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0", "\xE5\xBC\xA0**"},
        {2,
         "a\xF0\x9F\x98\x80"
         "b",
         "a***"},
        {2,
         "\xF0\x9F\x98\x80"
         "abc",
         "*****"},
        {2,
         "ab\xFF"
         "cd",
         ""},
    };
    ExpectRules(std::begin(cases), std::end(cases));
}

TEST(MaskByRegulation, AddressList) {
    const RuleCase cases[] = {
        {3, "10.1.2.3;abcdefghijkl", "10.1.2.*;a**********l"},
        {3, "1.2.3.4", "1.2.3.*"},
        {3, "192.168.100.200;10.0.0.1", "192.168.100.*;10.0.0.*"},
        {3, "001.002.003.004", "001.002.003.*"},
        {3, "1.2.3.4;", "1.2.3.*"},
        {3, ";1.2.3.4", "1.2.3.*"},
        {3, "1.2.3.4 ", "1.2.3.*"},
        {3, "1.2.3", "1****"},
        {3, "256.1.1.1", "2*******1"},
        {3, "-1.2.3.4", "-******4"},
        {3, "1.2.3.4x", "1******x"},
        {3, "1.2.3.4.5", "1*******5"},
        {3, "1.2.3.99999999999", Masked("1.", 12, "999")},
        {3, "100.100.100.1000", Masked("10", 11, "000")},
        {3, "4294967297.1.1.1", Masked("42", 11, "1.1")},
    };
    ExpectRules(std::begin(cases), std::end(cases));
}

TEST(MaskByRegulation, PathDomainToken) {
    // 45 characters. Rule 8 keeps the first two and the three at positions 37 to 39, and
    // everything from position 40 on is starred.
    const std::string token = "0123456789012345678901234567890123456789ABCDE";
    // Rule 6 keeps the first two path segments, masks later ones by length and drops a leading
    // slash. Rule 7 keeps two characters on each side of the dot and the last three of the text;
    // with fewer than two on either side, as in "a.bcdefghij", it falls back to masking by length.
    const RuleCase cases[] = {
        {6, "a/b/c/defgh/ij", "a/b/c/d****/i*"},
        {6, "/usr/local/bin/secret", "usr/local/b**/s****t"},
        {6, "one/two", "one/two"},
        {7, "abcdef.ghijkl", "****ef.gh*jkl"},
        {7, "ab.cdefghij", "ab.cd***hij"},
        {7, "a.bcdefghij", "a*********j"},
        {7, "abcdefgh", "a******h"},
        {7, "abcdefgh.i", "a********i"},
        {7, "abcdef.gh", "****ef.gh"},
        {8, token, Masked("01", 35, "789") + Stars(5)},
        {8, "abcdef", "ab****"},
        {8, token.substr(0, 39), Masked("01", 35, "78")},
    };
    ExpectRules(std::begin(cases), std::end(cases));
}

TEST(MaskByRegulation, PhoneDashedEmailSignature) {
    // Rule 11 asks for 11 bytes but masks by character: two three-byte characters and five digits
    // pass, and the first three characters stay. Rule 12 replaces what follows each of the last
    // two dashes and needs both of them. Rule 13 stars the name and the domain up to its first
    // dot. Rule 14 stars the value up to the next "&" and is case-sensitive.
    const RuleCase cases[] = {
        {11, "13812345678", "138****5678"},
        {11, "138123456789", "not regular phone number"},
        {11, "1381234567", "not regular phone number"},
        {11,
         "\xE7\x94\xB5\xE8\xAF\x9D"
         "12345",
         "\xE7\x94\xB5\xE8\xAF\x9D"
         "1****"},
        {12, "010-1234-5678", "010-**-**"},
        {12, "-abcd", "-abcd"},
        {12, "abcd-e", "abcd-e"},
        {12, "a-b-c-d", "a-b-**-**"},
        {12, "abcd--", "abcd-**-**"},
        {13, "abc@defg.com", "***@****.com"},
        {13, "abc@defg", "***@****"},
        {13, "abcd", "abcd"},
        {13, "@abc.de", "@***.de"},
        {13, "a.b@cd.ef.gh", "***@**.ef.gh"},
        {14, "x=1&Signature=abcd&y=2", "x=1&Signature=****&y=2"},
        {14, "Signature=abc", "Signature=***"},
        {14, "a=1&Signature=&b=2", "a=1&Signature=&b=2"},
        {14, "nokeyhere", "nokeyhere"},
        {14, "signature=abc", "signature=abc"},
    };
    ExpectRules(std::begin(cases), std::end(cases));
}

TEST(MaskByRegulation, GenericByLength) {
    // The kept part grows with the length: five characters keep the first, 6 to 13 the first and
    // last, 14 and more the first two and last three. So 14 characters give ab, nine stars and
    // lmn. Three emoji count as six, and all of them are starred.
    const RuleCase cases[] = {
        {0, "abcde", "a****"},
        {4, "abcdef", "a****f"},
        {5, "abcdefghij", "a********j"},
        {9, "abcdefghijklm", Masked("a", 11, "m")},
        {10, "abcdefghijklmn", Masked("ab", 9, "lmn")},
        {99, "abcdefghijklmnopqrst", Masked("ab", 15, "rst")},
        {-1, "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0\xE4\xB8\x89", "\xE5\xBC\xA0***"},
        {0,
         "ab\xFF"
         "cdef",
         ""},
        {0, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "*****"
         "*"},
    };
    ExpectRules(std::begin(cases), std::end(cases));
    // Called directly, the generic mask keeps the first character even of a short text. The
    // all-star result for three bytes comes from MaskByRegulation.
    EXPECT_EQ(SensitiveWordFilter::MaskGeneric("abc"), "a**");
    EXPECT_EQ(SensitiveWordFilter::MaskGeneric(""), "");
}

TEST(MaskIpInText, Table) {
    // The first run of four dotted numbers has its last number replaced by three stars, and later
    // ones stay. The numbers are not checked for range, so 12345.6.7.8 counts. The text is also
    // cut at its last question mark: "get /a?x=1?y=2" keeps "?x=1".
    const std::pair<std::string, std::string> cases[] = {
        {"connect 1.2.3.4 and 5.6.7.8", "connect 1.2.3.*** and 5.6.7.8"},
        {"192.168.10.20", "192.168.10.***"},
        {"get /a?x=1?y=2", "get /a?x=1"},
        {"ver 1.2.3 ok", "ver 1.2.3 ok"},
        {"1.2.3.4.5", "1.2.3.***.5"},
        {"12345.6.7.8x", "12345.6.7.***x"},
        {"a1.2.3x4.5.6.7", "a1.2.3x4.5.6.***"},
        {"http://10.0.0.1:8080/p?token=abc", "http://10.0.0.***:8080/p"},
        {"1.2.3.4?q", "1.2.3.***"},
        {"..1..2.3.4", "..1..2.3.4"},
        {"", ""},
        {"?", ""},
    };
    for (const auto& [in, expected] : cases) {
        // Masking changes the string in place, so it works on a copy of the table entry.
        std::string text = in;
        SensitiveWordFilter::MaskIpInText(text);
        EXPECT_EQ(text, expected) << in;
    }
}

// Each test registers words of its own: the filter is one per process.
TEST(FilterText, LongestWordFirstThenShorter) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    f.AddWord("ab", LOG_REGULATION_NAME);
    f.AddWord("abcd", LOG_REGULATION_NAME);
    // "abcd" fails at the x, so the shorter "ab" is taken and scanning goes on at c. In "xxabcdab"
    // the long word gives a*** and the short one two stars.
    EXPECT_EQ(f.FilterText("abcx"), "**cx");
    EXPECT_EQ(f.FilterText("abcd"), "a***");
    EXPECT_EQ(f.FilterText("xxabcdab"), "xxa*****");
    EXPECT_EQ(f.MatchLength("abcd", 0), 4u);
    EXPECT_EQ(f.MatchLength("abcx", 0), 2u);
    // No word starts at position 1, and position 9 lies beyond the text; both answer 0.
    EXPECT_EQ(f.MatchLength("abcd", 1), 0u);
    EXPECT_EQ(f.MatchLength("abcd", 9), 0u);
}

TEST(FilterText, CaseMustMatchTheRegisteredSpelling) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    f.AddWord("Secret", LOG_REGULATION_NAME);
    EXPECT_EQ(f.FilterText("my Secret"), "my S*****");
    EXPECT_EQ(f.FilterText("my SECRET"), "my SECRET");
    EXPECT_EQ(f.FilterText("my secret"), "my secret");

    // A longer word found ignoring case but spelt otherwise leaves room for
    // the shorter word at the same place.
    f.AddWord("secrets", LOG_REGULATION_NAME);
    // "secrets" matches here except for its capital S, so it is refused and "Secret" is tried at
    // the same place, which leaves the final s.
    EXPECT_EQ(f.FilterText("Secrets"), "S*****s");
    EXPECT_EQ(f.FilterText("secrets"), "s******");

    f.AddWord("Key1", LOG_REGULATION_NAME);
    f.AddWord("KEY1", LOG_REGULATION_GENERIC);
    // Two words that differ in case alone are both kept and each is found in its own spelling. The
    // third spelling was not registered and passes.
    EXPECT_EQ(f.FilterText("Key1 KEY1 key1"), "K*** K*** key1");
}

TEST(FilterText, OverlapsAndMaskLengths) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    f.AddWord("qrs", LOG_REGULATION_NAME);
    f.AddWord("rst", LOG_REGULATION_NAME);
    // "qrs" is found first and scanning continues behind it, so "rst", which starts inside it, is
    // no longer seen and the t stays.
    EXPECT_EQ(f.FilterText("qrst"), "***t");
    EXPECT_EQ(f.FilterText("xrst"), "x***");

    // The inserted mask is never scanned again.
    f.AddWord("12345", LOG_REGULATION_PHONE);
    f.AddWord("phone", LOG_REGULATION_NAME);
    // The mask is longer than the word and contains the registered word "phone". A second scan
    // would turn that into p****.
    EXPECT_EQ(f.FilterText("a12345b12345"), "anot regular phone numberbnot regular phone number");
    EXPECT_EQ(f.FilterText("phone"), "p****");

    const std::string name = "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0";
    f.AddWord(name, LOG_REGULATION_NAME);
    // Here the mask is shorter than the word, 5 bytes for 9. The y and the second name come out
    // whole, so the scan resumes behind the word and not behind the mask.
    EXPECT_EQ(f.FilterText("x" + name + "y" + name), "x\xE5\xBC\xA0**y\xE5\xBC\xA0**");

    EXPECT_EQ(f.FilterText(""), "");
    EXPECT_EQ(f.FilterText("nothing registered here"), "nothing registered here");
}

TEST(FilterText, FirstRegistrationKeepsItsMask) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    f.AddWord("dupword", LOG_REGULATION_NAME);
    // The second registration is ignored. Under the phone rule the result would be "not regular
    // phone number".
    f.AddWord("dupword", LOG_REGULATION_PHONE);
    EXPECT_EQ(f.FilterText("dupword"), "d******");
    // An empty word would match at every position, so adding it must change nothing.
    f.AddWord("", LOG_REGULATION_NAME);
    EXPECT_EQ(f.FilterText("dupword!"), "d******!");
}

TEST(FilterText, BytesThatAreNotUtf8PassThrough) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    f.AddWord("binkey", LOG_REGULATION_NAME);
    // The explicit length 2 keeps the zero byte, which would otherwise end the string. Stray bytes
    // around a word pass unchanged.
    const std::string text = std::string("\xFF\x00", 2) + "binkey\x80";
    EXPECT_EQ(f.FilterText(text), std::string("\xFF\x00", 2) + "b*****\x80");
}

TEST(LongInputs, FinishWithoutCrash) {
    SensitiveWordFilter& f = SensitiveWordFilter::Instance();
    // Sixteen sevens and an x: in a long run of sevens this word nearly matches at each position
    // and fails on its last character, which is costly for a search.
    f.AddWord("7777777777777777x", LOG_REGULATION_NAME);
    f.AddWord("repeatedword", LOG_REGULATION_NAME);

    const std::string digits(16384, '7');
    EXPECT_TRUE(f.FilterText(digits) == digits);
    std::string text = digits;
    SensitiveWordFilter::MaskIpInText(text);
    EXPECT_TRUE(text == digits);
    // Not an address, so the list rule masks it by length: 2 kept, 16379 stars, 3 kept.
    EXPECT_TRUE(Mask(digits, 3) == Masked("77", 16384 - 5, "777"));

    std::string ones;
    for (int i = 0; i < 8192; ++i) {
        ones += "1.";
    }
    text = ones;
    SensitiveWordFilter::MaskIpInText(text);
    EXPECT_TRUE(text == "1.1.1.***" + ones.substr(7));
    EXPECT_TRUE(f.FilterText(ones) == ones);
    EXPECT_TRUE(Mask(ones, 3) == SensitiveWordFilter::MaskGeneric(ones));
    EXPECT_TRUE(Mask(ones, 6) == ones);

    std::string repeated;
    std::string masked;
    // Stops after 1366 words of 12 characters, at 16392, so the text ends on a whole word.
    while (repeated.size() < 16384) {
        repeated += "repeatedword";
        masked += "r***********";
    }
    EXPECT_TRUE(f.FilterText(repeated) == masked);

    std::string addresses;
    for (int i = 0; i < 2048; ++i) {
        addresses += "1.2.3.4;";
    }
    const std::string list = Mask(addresses, 3);
    // Each entry keeps its length, since one digit becomes one star. The single missing character
    // is the final semicolon.
    EXPECT_EQ(list.size(), addresses.size() - 1);
    EXPECT_EQ(list.substr(0, 16), "1.2.3.*;1.2.3.*;");
}

}  // namespace
