#include "commonlib/xml/xml_parser.h"

#include <cstring>
#include <string_view>

#include "commonlib/xml/xml_codes.h"
#include "commonlib/xml/xml_node_alloc.h"

namespace zoxml {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

enum class Tok {
    kEnd,         // no text left
    kQuote,       // "
    kApos,        // '
    kEq,          // =
    kGt,          // >
    kLt,          // <
    kEndTagOpen,  // </
    kEmptyClose,  // />
    kEmpty,       // a character that starts nothing else (a lone slash)
    kRun,         // a name or a piece of text
};

// A view into the input, not NUL-terminated, so its text must be compared or copied by len.
struct Token {
    Tok kind = Tok::kEnd;
    const char* start = nullptr;
    size_t len = 0;
};

// kNone and kError leave the cursor where it was; kSkipped has moved it past the item.
enum class Misc { kNone, kSkipped, kError };

class XmlParser {
public:
    XmlParser(const char* text, size_t len) : cur_(text), end_(text + len) {}
    // The two never overlap: Link clears pending_ when its record joins the tree, so nothing is
    // freed twice.
    ~XmlParser() {
        if (pending_ != nullptr) {
            FreeRecord(pending_);
        }
        if (root_ != nullptr) {
            zoxmlNode_free(root_);
        }
    }
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    int Run(zoxmlNode** root) {
        *root = nullptr;
        // No record exists yet, so this exit has nothing to free. A malformed comment after the
        // first element yields kBadStructure instead, through Next.
        if (!SkipProlog()) {
            return kSyntax;
        }
        root_ = NewNode();
        if (root_ == nullptr) {
            return kNoMemory;
        }
        int code = kOk;
        bool first = true;
        for (;;) {
            // StartTag relies on a record being ready. The first element uses root_, so the record
            // made before it is still here for the second one.
            if (pending_ == nullptr) {
                pending_ = NewNode();
                if (pending_ == nullptr) {
                    code = kNoMemory;
                    break;
                }
            }
            Token t;
            if (!Next(t)) {
                code = kBadStructure;
                break;
            }
            // Elements still open are accepted at the end: "<a><b>" gives kOk with b as the child
            // of a.
            if (t.kind == Tok::kEnd) {
                code = first ? kNoElement : kOk;
                break;
            }
            first = false;
            code = Step(t);
            if (code != kOk) {
                break;
            }
        }
        // Clearing root_ passes ownership to the caller. With the other codes it stays set, and
        // the destructor frees the partial tree.
        if (code == kOk || code == kNoElement) {
            *root = root_;
            root_ = nullptr;
        }
        return code;
    }

private:
    // kAfterStartTag is set by the '>' of a start tag and lasts until an end tag or "/>" sets
    // kBetween; Text accepts content in that state only.
    enum class State { kBetween, kAfterStartTag };

    // p must not lie past end_, or the cast would turn a negative distance into a huge size.
    size_t Left(const char* p) const { return static_cast<size_t>(end_ - p); }

    bool StartsWith(const char* p, std::string_view lit) const {
        return Left(p) >= lit.size() && std::memcmp(p, lit.data(), lit.size()) == 0;
    }

    // Only the input side is lowered, and only for ASCII letters, so lit must be given in lower
    // case.
    bool StartsWithNoCase(const char* p, std::string_view lit) const {
        if (Left(p) < lit.size()) {
            return false;
        }
        for (size_t i = 0; i < lit.size(); ++i) {
            const char a = p[i];
            const char b = lit[i];
            const char la = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
            if (la != b) {
                return false;
            }
        }
        return true;
    }

    // First occurrence of lit at or after from, NULL when there is none.
    const char* Find(const char* from, std::string_view lit) const {
        const std::string_view hay(from, Left(from));
        const size_t at = hay.find(lit);
        return at == std::string_view::npos ? nullptr : from + at;
    }

    void SkipSpace() {
        while (cur_ < end_ && IsSpace(*cur_)) {
            ++cur_;
        }
    }

    // One comment or processing instruction at the cursor.
    Misc SkipOneMisc() {
        // Two characters must be left because cur_[1] is read below.
        if (Left(cur_) < 2 || cur_[0] != '<') {
            return Misc::kNone;
        }
        if (StartsWith(cur_, "<!--")) {
            const char* body = cur_ + 4;
            const char* close = Find(body, "-->");
            // "--" may not stand inside a comment, so "--->" ends none.
            if (close == nullptr || (close > body && close[-1] == '-')) {
                return Misc::kError;
            }
            cur_ = close + 3;
            return Misc::kSkipped;
        }
        // A declaration is legal only at the start, where SkipProlog consumes it before coming
        // here. "<?xml-stylesheet" does not match and is skipped as a processing instruction.
        if (StartsWithNoCase(cur_, "<?xml ") || StartsWithNoCase(cur_, "<?xml?")) {
            return Misc::kError;
        }
        if (cur_[1] == '?') {
            const char* close = Find(cur_ + 2, "?>");
            if (close == nullptr) {
                return Misc::kError;
            }
            cur_ = close + 2;
            return Misc::kSkipped;
        }
        return Misc::kNone;
    }

    bool SkipSpaceAndMisc() {
        for (;;) {
            SkipSpace();
            const Misc m = SkipOneMisc();
            if (m == Misc::kError) {
                return false;
            }
            if (m == Misc::kNone) {
                return true;
            }
        }
    }

    // Counts angle brackets from the opening '<' and stops when they balance. In <!DOCTYPE a
    // [<!ELEMENT b (c)>]> the depth goes 1, 2, 1, 0, and the cursor lands after the last '>'.
    // Double-quoted strings are jumped over, so a '>' in one does not count.
    bool SkipDoctype() {
        int depth = 0;
        for (const char* p = cur_; p < end_; ++p) {
            if (*p == '"') {
                const void* q = std::memchr(p + 1, '"', Left(p + 1));
                if (q == nullptr) {
                    return false;
                }
                p = static_cast<const char*>(q);
            } else if (*p == '<') {
                ++depth;
            } else if (*p == '>' && --depth == 0) {
                cur_ = p + 1;
                return true;
            }
        }
        return false;
    }

    // The declaration has to be tried first, since SkipOneMisc treats it as an error. Comments and
    // processing instructions may stand on both sides of the document type.
    bool SkipProlog() {
        SkipSpace();
        if (StartsWith(cur_, "<?xml ")) {
            const char* close = Find(cur_ + 6, "?>");
            if (close == nullptr) {
                return false;
            }
            cur_ = close + 2;
        }
        if (!SkipSpaceAndMisc()) {
            return false;
        }
        if (StartsWith(cur_, "<!DOCTYPE")) {
            if (!SkipDoctype() || !SkipSpaceAndMisc()) {
                return false;
            }
        }
        return true;
    }

    bool EndsRun(const char* p) const {
        switch (*p) {
            case '<':
            case '>':
            case '=':
            case '"':
            case '\'':
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                return true;
            case ']':
                return StartsWith(p, "]]>");
            case '-':
                return StartsWith(p, "-->");
            case '/':
                return StartsWith(p, "/>");
            default:
                return false;
        }
    }

    // Reads the next token; false when a comment or processing instruction
    // on the way is malformed.
    bool Next(Token& t) {
        if (!SkipSpaceAndMisc()) {
            return false;
        }
        t.start = cur_;
        t.len = 1;
        if (cur_ == end_) {
            t.kind = Tok::kEnd;
            t.len = 0;
            return true;
        }
        switch (*cur_) {
            case '"':
                t.kind = Tok::kQuote;
                break;
            case '\'':
                t.kind = Tok::kApos;
                break;
            case '=':
                t.kind = Tok::kEq;
                break;
            case '>':
                t.kind = Tok::kGt;
                break;
            case '<':
                t.kind = StartsWith(cur_, "</") ? Tok::kEndTagOpen : Tok::kLt;
                t.len = t.kind == Tok::kEndTagOpen ? 2 : 1;
                break;
            case '/':
                t.kind = StartsWith(cur_, "/>") ? Tok::kEmptyClose : Tok::kEmpty;
                t.len = t.kind == Tok::kEmptyClose ? 2 : 1;
                break;
            default: {
                const char* p = cur_;
                while (p < end_ && !EndsRun(p)) {
                    ++p;
                }
                // A run that would be empty ("-->", "]]>") still consumes a
                // character, so every token moves the cursor.
                t.kind = p == cur_ ? Tok::kEmpty : Tok::kRun;
                t.len = p == cur_ ? 1 : static_cast<size_t>(p - cur_);
                break;
            }
        }
        cur_ += t.len;
        return true;
    }

    // The token is consumed even when its kind is wrong. Nothing is pushed back, so callers must
    // give up on false.
    bool NextIs(Tok kind, Token& t) { return Next(t) && t.kind == kind; }

    // Comparing lengths first keeps "a" from matching "ab" and bounds the memcmp.
    static bool NameEquals(const zoxmlNode* node, const Token& t) {
        return node->name != nullptr && std::strlen(node->name) == t.len &&
               std::memcmp(node->name, t.start, t.len) == 0;
    }

    // The rest of an end tag after "</": the current element's own name and '>'.
    int CloseTag() {
        Token name;
        Token gt;
        if (!NextIs(Tok::kRun, name) || !NameEquals(current_, name) || !NextIs(Tok::kGt, gt)) {
            return kBadStructure;
        }
        open_ = false;
        state_ = State::kBetween;
        return kOk;
    }

    int EndTag() {
        // A closed current_ means this tag belongs to its parent. In "<a><b/></a>" current_ is b,
        // already closed, when "</a>" arrives, so it moves up to a before the names are compared.
        if (current_ != nullptr && !open_) {
            current_ = current_->parent;
        }
        // Nothing open: "</x>" before any element or after the last one closed.
        if (current_ == nullptr) {
            return kBadStructure;
        }
        return CloseTag();
    }

    // Joins element to the tree and makes it current_. After "<a>" a following "<b>" becomes a's
    // firstChild; after "<a/>" it becomes a's next and shares its parent, which is null at the top
    // level. Clearing pending_ gives the record to the tree, and clearing lastAttr_ starts a new
    // attribute list.
    void Link(zoxmlNode* element, bool open) {
        if (element == pending_) {
            pending_ = nullptr;
        }
        if (current_ != nullptr) {
            if (open_) {
                current_->firstChild = element;
                element->parent = current_;
            } else {
                current_->next = element;
                element->prev = current_;
                element->parent = current_->parent;
            }
        }
        current_ = element;
        lastAttr_ = nullptr;
        open_ = open;
    }

    int StartTag() {
        Token name;
        if (!NextIs(Tok::kRun, name)) {
            return kBadStructure;
        }
        // current_ is null only before the first element, because EndTag fails as soon as it
        // climbs past the top. So root_ is used exactly once.
        zoxmlNode* element = current_ == nullptr ? root_ : pending_;
        element->name = DupRange(name.start, name.len);
        if (element->name == nullptr) {
            return kNoMemory;
        }
        // The record stays pending (or the root) until it is linked, so a
        // failure below still frees it.
        Token t;
        if (!Next(t)) {
            return kBadStructure;
        }
        switch (t.kind) {
            case Tok::kEmptyClose:
                Link(element, false);
                state_ = State::kBetween;
                return kOk;
            case Tok::kGt:
                Link(element, true);
                state_ = State::kAfterStartTag;
                return kOk;
            case Tok::kEnd:
                // The text ends inside the start tag: the element stays open,
                // as every element unclosed at the end does.
                Link(element, true);
                return kOk;
            default:
                // Linked before its attributes are read, because AddAttribute hangs them on
                // current_.
                Link(element, true);
                return Attributes(t);
        }
    }

    int AddAttribute(const Token& name, const char* value, size_t valueLen) {
        zoxmlNode* attr = NewNode();
        if (attr == nullptr) {
            return kNoMemory;
        }
        attr->name = DupRange(name.start, name.len);
        attr->value = DupRange(value, valueLen);
        attr->parent = current_;
        // The record joins the list before its copies are checked, so after a failed copy it is
        // still reachable from the tree that the destructor frees.
        if (lastAttr_ == nullptr) {
            current_->firstAttr = attr;
        } else {
            lastAttr_->next = attr;
        }
        lastAttr_ = attr;
        return (attr->name == nullptr || attr->value == nullptr) ? kNoMemory : kOk;
    }

    // Reads name, '=' and quoted value until the tag closes. For id="7"> the tokens are the run
    // "id", kEq and kQuote; the value is cut out as one character, and kGt then ends the loop.
    // Unlike in StartTag, input that ends after an attribute is an error.
    int Attributes(Token name) {
        for (;;) {
            Token eq;
            Token quote;
            if (name.kind != Tok::kRun || !NextIs(Tok::kEq, eq) || !Next(quote) ||
                (quote.kind != Tok::kQuote && quote.kind != Tok::kApos)) {
                return kBadStructure;
            }
            // Only the quote that opened the value closes it, so "it's" may hold an apostrophe.
            // The value is taken straight from the cursor, not through Next, which would drop
            // leading spaces.
            const void* close = std::memchr(cur_, *quote.start, Left(cur_));
            if (close == nullptr) {
                return kBadStructure;
            }
            const char* valueEnd = static_cast<const char*>(close);
            const int code = AddAttribute(name, cur_, static_cast<size_t>(valueEnd - cur_));
            if (code != kOk) {
                return code;
            }
            cur_ = valueEnd + 1;
            Token t;
            if (!Next(t)) {
                return kBadStructure;
            }
            switch (t.kind) {
                case Tok::kRun:
                    name = t;
                    continue;
                case Tok::kEmptyClose:
                    // StartTag linked the element as open; "/>" leaves it without content, so the
                    // next element becomes its sibling.
                    open_ = false;
                    state_ = State::kBetween;
                    return kOk;
                case Tok::kGt:
                    state_ = State::kAfterStartTag;
                    return kOk;
                default:
                    return kBadStructure;
            }
        }
    }

    // Text content: everything up to the next '<', which must open the
    // current element's end tag, so an element never mixes text and children.
    int Text(const Token& t) {
        if (state_ != State::kAfterStartTag || !open_ || t.kind == Tok::kEmptyClose) {
            return kBadStructure;
        }
        // The search starts at the token, not at the cursor, so the whole first run is included.
        // Next has already dropped spaces before it, while spaces before the '<' stay in the
        // value.
        const void* lt = std::memchr(t.start, '<', Left(t.start));
        if (lt == nullptr) {
            return kBadStructure;
        }
        const char* textEnd = static_cast<const char*>(lt);
        current_->value = DupRange(t.start, static_cast<size_t>(textEnd - t.start));
        if (current_->value == nullptr) {
            return kNoMemory;
        }
        cur_ = textEnd;
        Token open;
        if (!NextIs(Tok::kEndTagOpen, open)) {
            return kBadStructure;
        }
        return CloseTag();
    }

    int Step(const Token& t) {
        switch (t.kind) {
            case Tok::kEndTagOpen:
                return EndTag();
            case Tok::kLt:
                return StartTag();
            case Tok::kGt:
                return kBadStructure;
            // Text may begin with a quote, '=' or a lone slash as well as a run. kEnd does not get
            // here, since Run stops on it.
            default:
                return Text(t);
        }
    }

    const char* cur_;
    const char* const end_;
    zoxmlNode* root_ = nullptr;
    zoxmlNode* current_ = nullptr;   // the element last linked into the tree
    zoxmlNode* pending_ = nullptr;   // a record waiting to become the next element
    zoxmlNode* lastAttr_ = nullptr;  // current_'s last attribute
    bool open_ = false;              // current_'s content is being read
    State state_ = State::kBetween;
};

}  // namespace

int ParseText(const char* text, size_t len, zoxmlNode** root) {
    // The parser lives only for this call, so each early return from Run is cleaned up by its
    // destructor.
    XmlParser parser(text, len);
    return parser.Run(root);
}

}  // namespace zoxml
