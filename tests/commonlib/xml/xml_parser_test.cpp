/*
 * Feeds texts to the XML parser and compares the resulting tree, written out as one string by
 * Dump, with an expected string. A table covers accepted and refused texts together with their
 * codes; further tests cover the other entry points, file loading, very deep and very long
 * documents, and editing a parsed tree. A generator then builds random documents along with the
 * string they should give. A tree that a parse returns belongs to the test, which releases it
 * through its root with zoxmlNode_free.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "commonlib/xml/xml_codes.h"
#include "support/scratch_dir.h"
#include "tests/commonlib/xml/xml_test_util.h"
#include "zel/xml.h"

namespace {

using xmltest::Dump;

// The dump string puts attributes in square brackets, children in parentheses and text after an
// equals sign, so a[x=1](b="hi",c) is an element a with one attribute and two children. A null
// dump means that no tree may come back.
struct ParseCase {
    const char* name;
    std::string text;
    int code;
    const char* dump;  // for codes 0 and 104
};

// Several neighbouring cases mark fine borders. A comment ending in three dashes gives 12 before
// the first element but 106 inside one. Elements left open are accepted, as in <a><b>, yet once
// there is text the end tag is required, so <a>hi gives 106. Space before text is dropped and
// space after it is kept. Entities stay as written. A text without any element gives 104 and still
// returns a root, shown as "?".
const ParseCase kCases[] = {
    {"AttributesTextAndEmptyChild", "<a x='1'><b>hi</b><c/></a>", 0, "a[x=1](b=\"hi\",c)"},
    {"DoubleQuotedAttributes", "<a x=\"1\" y='two words'/>", 0, "a[x=1,y=two words]"},
    {"RawAttributeValue", "<a x='<&amp;>' y=\"it's\"/>", 0, "a[x=<&amp;>,y=it's]"},
    {"LeadingSpaceOfTextDropped", "<a>  hi  </a>", 0, "a=\"hi  \""},
    {"EntitiesKeptRaw", "<a>x &amp; y</a>", 0, "a=\"x &amp; y\""},
    {"QuotesAndEqualsInText", "<a>\"q\" = 'x' > y</a>", 0, "a=\"\"q\" = 'x' > y\""},
    {"NestedElements", "<a><b>1</b><c><d/></c></a>", 0, "a(b=\"1\",c(d))"},
    {"TopLevelSiblings", "<a/><b/>", 0, "a,b"},
    {"WhiteSpaceEndsNames", "<a\tx='1'\r\ny=\"2\"/>", 0, "a[x=1,y=2]"},
    {"WhiteSpaceInsideTags", "<a\n>v</a\n>", 0, "a=\"v\""},
    {"TrailingWhiteSpace", "<a/>  \r\n\t", 0, "a"},
    {"UnclosedElementsStay", "<a><b>", 0, "a(b)"},
    {"TextEndsInsideStartTag", "<a", 0, "a"},
    {"CommentBeforeElement", "<!-- c --><a/>", 0, "a"},
    {"EmptyComment", "<!----><a/>", 0, "a"},
    {"ProcessingInstruction", "<?pi x?><a/>", 0, "a"},
    {"StylesheetIsAnInstruction", "<?xml-stylesheet href='s'?><a/>", 0, "a"},
    {"DeclarationCommentAndDoctype",
     "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a [<!ENTITY e \"x>y\"><!ELEMENT a ANY>]>\n<!-- d --><a/>", 0, "a"},
    {"CommentsAndInstructionsBetweenElements", "<a><!-- c --><b/><?pi?>\n</a><!-- end -->", 0, "a(b)"},
    {"CommentAfterText", "<a>x<!--c--></a>", 0, "a=\"x\""},
    {"OnlyDeclarationAndComment", "<?xml version=\"1.0\"?><!-- only -->", 104, "?"},
    {"OnlyWhiteSpace", " \n\t ", 104, "?"},

    {"CommentEndingInThreeDashes", "<!-- c ---><a/>", 12, nullptr},
    {"UnclosedComment", "<!-- open", 12, nullptr},
    {"UnclosedDeclaration", "<?xml version=\"1.0\"", 12, nullptr},
    {"UnclosedInstruction", "<?pi open", 12, nullptr},
    {"SecondDeclaration", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", 12, nullptr},
    {"SecondDeclarationAnyCase", "<?XML version=\"1.0\"?><a/>", 12, nullptr},
    {"DeclarationWithoutSpace", "<!-- c --><?xml?><a/>", 12, nullptr},
    {"DoctypeUnclosedQuote", "<!DOCTYPE a [<!ENTITY e \"open>]><a/>", 12, nullptr},
    {"DoctypeUnclosed", "<!DOCTYPE a [<!ELEMENT a ANY>", 12, nullptr},

    {"TextBeforeChild", "<a>text<b/></a>", 106, nullptr},
    {"TextAfterChild", "<a><b/>text</a>", 106, nullptr},
    {"MismatchedEndTag", "<a></b>", 106, nullptr},
    {"EndTagOfAnotherName", "<ab>x</a>", 106, nullptr},
    {"EndTagPrefixOfName", "<a>x</ab>", 106, nullptr},
    {"EndTagBeforeAnyElement", "</a>", 106, nullptr},
    {"EndTagAfterTopLevelClosed", "<a/></a>", 106, nullptr},
    {"EndTagTwice", "<a></a></a>", 106, nullptr},
    {"TextWithoutEndTag", "<a>hi", 106, nullptr},
    {"EndTagWithoutGreaterThan", "<a>hi</a", 106, nullptr},
    {"TextStartingWithGreaterThan", "<a>> x</a>", 106, nullptr},
    {"GreaterThanBetweenElements", "<a/>>", 106, nullptr},
    {"TextOutsideElements", "hello", 106, nullptr},
    {"TextAfterTopLevel", "<a/>trailing", 106, nullptr},
    {"EmptyName", "<>", 106, nullptr},
    {"QuoteAsName", "<\"a\"/>", 106, nullptr},
    {"LessThanAfterAttribute", "<a x='1' <b/>", 106, nullptr},
    {"UnquotedValue", "<a x=1/>", 106, nullptr},
    {"UnclosedValue", "<a x='1/>", 106, nullptr},
    {"MismatchedQuotes", "<a x='1\"/>", 106, nullptr},
    {"AttributeWithoutValue", "<a x>", 106, nullptr},
    {"SecondAttributeWithoutValue", "<a x='1' y>", 106, nullptr},
    {"TextEndsAfterAttribute", "<a x='1'", 106, nullptr},
    {"BadCommentInsideElement", "<a><!-- bad ---></a>", 106, nullptr},
    {"BadInstructionInsideStartTag", "<a><b<?pi open", 106, nullptr},
    {"DeclarationInsideElement", "<a><?xml version='1.0'?></a>", 106, nullptr},
    {"LoneSlashAsText", "<a>/</a>", 0, "a=\"/\""},
    {"SlashGreaterThanAsText", "<a>/></a>", 106, nullptr},
    {"DashesAsText", "<a>--></a>", 0, "a=\"-->\""},
};

class XmlParse : public xmltest::LiveBlocks, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(XmlParse, CodeAndTree) {
    const ParseCase& c = GetParam();
    // Starts as a non-null value that is no node, so a failing parse that left the output alone
    // would not pass the null check below.
    zoxmlNode* root = reinterpret_cast<zoxmlNode*>(&root);  // must be overwritten
    EXPECT_EQ(zoxmlParseBufferEx(c.text.c_str(), &root), c.code);
    if (c.dump != nullptr) {
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Dump(root), c.dump);
        xmltest::ExpectConsistent(root);
    } else {
        EXPECT_EQ(root, nullptr);
    }
    // Also reached with null after a refused text, so the call has to accept that.
    zoxmlNode_free(root);

    // The two other text forms agree with the coded one.
    zoxmlNode* viaCopy = zoxmlParseBuffer(c.text.c_str());
    // This form returns no code, so only the presence of a tree can be compared. Code 104 counts
    // as present.
    EXPECT_EQ(viaCopy != nullptr, c.dump != nullptr);
    if (viaCopy != nullptr) {
        EXPECT_EQ(Dump(viaCopy), c.dump);
    }
    zoxmlNode_free(viaCopy);
}

// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, XmlParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class XmlParseApi : public xmltest::LiveBlocks {};

TEST_F(XmlParseApi, MissingTextOrOutput) {
    zoxmlNode* root = nullptr;
    EXPECT_EQ(zoxmlParseBufferEx(nullptr, &root), zoxml::kNullArg);
    EXPECT_EQ(zoxmlParseBufferEx("", &root), zoxml::kNullArg);
    EXPECT_EQ(zoxmlParseBufferEx("<a/>", nullptr), zoxml::kNullArg);
    EXPECT_EQ(zoxmlParseBuffer(nullptr), nullptr);
    EXPECT_EQ(zoxmlParseBuffer(""), nullptr);
    EXPECT_EQ(zoxmlParseBufferWithNoCopy(nullptr), nullptr);
    EXPECT_EQ(zoxmlLoadDocument(nullptr), nullptr);
}

TEST_F(XmlParseApi, EmptyRootOfATextWithoutElement) {
    zoxmlNode* root = nullptr;
    ASSERT_EQ(zoxmlParseBufferEx("<!-- nothing -->", &root), zoxml::kNoElement);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, nullptr);
    EXPECT_EQ(root->firstChild, nullptr);
    zoxmlNode_free(root);
}

TEST_F(XmlParseApi, NoCopyNeedsALessThanFirstAndAGreaterThanAfter) {
    char notTag[] = "  \n x<a/>";
    EXPECT_EQ(zoxmlParseBufferWithNoCopy(notTag), nullptr);
    // The coded form accepts an unfinished start tag such as <a, but this one refuses the text
    // because no greater-than sign follows.
    char noClose[] = " <a";
    EXPECT_EQ(zoxmlParseBufferWithNoCopy(noClose), nullptr);
    char ok[] = "\t <a><b>v</b></a>";
    zoxmlNode* root = zoxmlParseBufferWithNoCopy(ok);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Dump(root), "a(b=\"v\")");
    zoxmlNode_free(root);
    char bad[] = "<a></b>";
    EXPECT_EQ(zoxmlParseBufferWithNoCopy(bad), nullptr);
}

// The text sits on a read-only page ending right after its NUL: a write or
// a read past the end faults.
TEST_F(XmlParseApi, NoCopyOnlyReadsTheCallersText) {
    const std::string text = "<root a='1'><x>one</x><y><z b=\"2\"/></y></root>";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    // The 46 characters and their NUL take 47 bytes, so with 4096-byte pages the text starts at
    // offset 4049 and its NUL is the last byte of the first page. It has to be copied in before
    // the page becomes read-only, since the copy itself would fault afterwards.
    char* start = base + page - (text.size() + 1);
    std::memcpy(start, text.c_str(), text.size() + 1);
    ASSERT_EQ(mprotect(base, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    zoxmlNode* root = zoxmlParseBufferWithNoCopy(start);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Dump(root), "root[a=1](x=\"one\",y(z[b=2]))");
    zoxmlNode_free(root);
    munmap(map, 2 * page);
}

TEST_F(XmlParseApi, LoadDocumentReadsARealFile) {
    ScratchDir dir;
    // The file mixes both kinds of quotes, CRLF line ends between elements and a two-byte UTF-8
    // letter, which must come through unchanged.
    const std::string path = dir.write("doc.xml",
                                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                       "<config>\r\n  <server host=\"127.0.0.1\" port='8080'/>\r\n"
                                       "  <name>caf\xc3\xa9</name>\r\n</config>\r\n");
    zoxmlNode* root = zoxmlLoadDocument(path.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Dump(root), "config(server[host=127.0.0.1,port=8080],name=\"caf\xc3\xa9\")");
    zoxmlNode_free(root);
}

TEST_F(XmlParseApi, LoadDocumentFailures) {
    ScratchDir dir;
    EXPECT_EQ(zoxmlLoadDocument(dir.file("missing.xml").c_str()), nullptr);
    EXPECT_EQ(zoxmlLoadDocument(dir.write("empty.xml", "").c_str()), nullptr);
    EXPECT_EQ(zoxmlLoadDocument(dir.write("bad.xml", "<a></b>").c_str()), nullptr);
    EXPECT_EQ(zoxmlLoadDocument(dir.path().c_str()), nullptr);
    // A NUL byte ends the text.
    zoxmlNode* cut = zoxmlLoadDocument(dir.write("nul.xml", std::string("<a/>\0<b", 7)).c_str());
    ASSERT_NE(cut, nullptr);
    // The explicit length 7 keeps the NUL and the two bytes after it in the file. Read past the
    // NUL, <b would be a second top-level element and the dump would be "a,b".
    EXPECT_EQ(Dump(cut), "a");
    zoxmlNode_free(cut);
}

// Parsing or freeing with one call per level would need 200000 stack frames here, so both have to
// manage without such recursion. The depth is counted with a loop for the same reason.
TEST_F(XmlParseApi, DeepNestingAndLongListsParseAndFree) {
    constexpr int kDepth = 200000;
    std::string deep;
    for (int i = 0; i < kDepth; ++i) deep += "<d>";
    for (int i = 0; i < kDepth; ++i) deep += "</d>";
    zoxmlNode* root = nullptr;
    ASSERT_EQ(zoxmlParseBufferEx(deep.c_str(), &root), 0);
    int depth = 0;
    for (zoxmlNode* n = root; n != nullptr; n = n->firstChild) ++depth;
    EXPECT_EQ(depth, kDepth);
    zoxmlNode_free(root);

    std::string wide = "<list>";
    // With this many siblings, walking the whole list for each append would take about 20 billion
    // steps.
    for (int i = 0; i < kDepth; ++i) wide += "<i k='v'/>";
    wide += "</list>";
    ASSERT_EQ(zoxmlParseBufferEx(wide.c_str(), &root), 0);
    EXPECT_EQ(zoxmlNode_GetNumOfChildNode(root), static_cast<unsigned>(kDepth));
    zoxmlNode_free(root);
}

TEST_F(XmlParseApi, ParsedDocumentNavigatedEditedAndFreed) {
    zoxmlNode* root =
        zoxmlParseBuffer("<cfg ver='1'><server><host>a.example</host><port>80</port></server><users/></cfg>");
    ASSERT_NE(root, nullptr);
    zoxmlNode* server = nullptr;
    zoxmlNode* port = nullptr;
    zoxmlNode* users = nullptr;
    zoxmlNode* ver = nullptr;
    ASSERT_EQ(zoxmlNode_GetChildNodeByName(root, "server", &server), 0);
    ASSERT_EQ(zoxmlNode_GetChildNodeByName(server, "port", &port), 0);
    ASSERT_EQ(zoxmlNode_GetChildNodeByName(root, "users", &users), 0);
    ASSERT_EQ(zoxmlNode_GetAttributeByName(root, "ver", &ver), 0);
    EXPECT_STREQ(zoxmlNode_getValue(port), "80");

    // The new value is longer than the parsed "80", so it cannot simply be written over the old
    // characters.
    EXPECT_EQ(zoxmlNode_changeValue(port, "8080"), 0);
    EXPECT_EQ(zoxmlNode_changeValue(ver, "2"), 0);
    zoxmlNode* user = nullptr;
    ASSERT_EQ(zoxmlNode_createNode(&user), 0);
    ASSERT_EQ(zoxmlNode_SetName(user, "user"), 0);
    ASSERT_EQ(zoxmlNode_initValue(user, "alice"), 0);
    // The new node comes first and its parent second, here and for the attribute. Once linked,
    // both are released with the root, so the test does not free them separately.
    ASSERT_EQ(zoxmlNode_AppendFirstChild(user, users), 0);
    zoxmlNode* attr = nullptr;
    ASSERT_EQ(zoxmlAttribute_CreateAttr(&attr), 0);
    ASSERT_EQ(zoxmlAttribute_SetName(attr, "admin"), 0);
    ASSERT_EQ(zoxmlNode_initValue(attr, "yes"), 0);
    ASSERT_EQ(zoxmlNode_AppendAttr(attr, user), 0);
    zoxmlNode* host = nullptr;
    ASSERT_EQ(zoxmlNode_GetChildNodeByName(server, "host", &host), 0);
    // host has a sibling after it, and port must stay linked as the only child of server. Neither
    // host nor ver is used after its removal.
    ASSERT_EQ(zoxmlNode_removeSingleNode(host), 0);
    zoxmlNode_removeSingleAttr(ver);

    EXPECT_EQ(Dump(root), "cfg(server(port=\"8080\"),users(user[admin=yes]=\"alice\"))");
    xmltest::ExpectConsistent(root);
    zoxmlNode_free(root);
}

// Random trees written as XML and parsed back give the same tree.
class RandomDoc {
public:
    // The same seed gives the same document with one standard library. Another library may map the
    // engine's numbers to ranges differently.
    explicit RandomDoc(uint32_t seed) : rng_(seed) {}

    // Appends an element to xml and its expected form to dump, in step, so the two stay
    // comparable. The kinds are 0 for empty, 1 for text and 2 for children; beyond depth 5 only
    // the first two are drawn, which ends the recursion at depth 6.
    void Element(int depth, std::string& xml, std::string& dump) {
        const std::string name = Name();
        xml += "<" + name;
        dump += name;
        const int attrs = Pick(0, 3);
        if (attrs > 0) dump += '[';
        for (int i = 0; i < attrs; ++i) {
            const std::string an = Name();
            const char quote = Pick(0, 1) != 0 ? '"' : '\'';
            // The value must not contain its own quote, which would end it early, but it may hold
            // the other quote, equals signs and greater-than signs.
            std::string value = Text(quote);
            xml += std::string(Pick(0, 1) != 0 ? " " : "\n\t") + an + "=" + quote + value + quote;
            dump += (i > 0 ? "," : "") + an + "=" + value;
        }
        if (attrs > 0) dump += ']';
        const int kind = depth > 5 ? Pick(0, 1) : Pick(0, 2);
        if (kind == 0) {
            // Both spellings of an empty element must give the same tree, so dump gets nothing
            // more.
            xml += Pick(0, 1) != 0 ? "/>" : "></" + name + ">";
        } else if (kind == 1) {
            // The first character is a letter because the parser drops leading space and refuses
            // text that starts with a greater-than sign. Either would make the result differ from
            // dump.
            std::string value = std::string(1, static_cast<char>(Pick('a', 'z'))) + Text('<');
            xml += ">" + value + "</" + name + ">";
            dump += "=\"" + value + "\"";
        } else {
            xml += ">";
            dump += "(";
            const int children = Pick(1, 4);
            for (int i = 0; i < children; ++i) {
                if (i > 0) dump += ",";
                // Comments, and the line breaks added after children, must leave no trace in the
                // tree, so they go into xml alone.
                if (Pick(0, 3) == 0) xml += "<!-- note -->";
                Element(depth + 1, xml, dump);
                if (Pick(0, 1) != 0) xml += "\n  ";
            }
            xml += "</" + name + ">";
            dump += ")";
        }
    }

private:
    // Both ends are included.
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::string Name() {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:.-";
        std::string s(1, static_cast<char>(Pick('a', 'z')));
        // sizeof counts the terminating NUL, so the last usable index is the size minus 2: 66
        // characters, size 67, index 65. The upper bound of Pick is inclusive.
        for (int n = Pick(0, 8); n > 0; --n) s += kChars[Pick(0, static_cast<int>(sizeof kChars) - 2)];
        return s;
    }
    // Any printable text without the given delimiter.
    std::string Text(char forbidden) {
        std::string s;
        for (int n = Pick(0, 12); n > 0; --n) {
            char c = static_cast<char>(Pick(' ', '~'));
            // A less-than sign is replaced for attribute values too, although the parser takes it
            // there. The ampersand may stay, since entities are not decoded.
            if (c == forbidden || c == '<') c = '_';
            s += c;
        }
        return s;
    }
    std::mt19937 rng_;
};

TEST_F(XmlParseApi, RandomDocumentsRoundTrip) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        RandomDoc gen(seed);
        std::string xml = "<?xml version=\"1.0\"?>\n";
        std::string dump;
        gen.Element(0, xml, dump);
        zoxmlNode* root = nullptr;
        // On failure the whole document is printed, which shows the input without running the
        // generator again.
        ASSERT_EQ(zoxmlParseBufferEx(xml.c_str(), &root), 0) << xml;
        EXPECT_EQ(Dump(root), dump) << xml;
        xmltest::ExpectConsistent(root);
        zoxmlNode_free(root);
    }
}

}  // namespace
