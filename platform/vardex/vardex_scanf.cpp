// sscanf_s: the format is walked one directive at a time, and each
// conversion is handed to the C library's sscanf with a trailing %n so the
// consumed input is known. Text conversions (%s, %c, %[) land in a scratch
// buffer first and are copied only when they fit the caller's size: a field
// that is too long fails the conversion and empties the destination
// instead of overrunning it.
#include "platform/vardex/vardex.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One parsed conversion. The pieces stay as text because convert() pastes them back together into
// a small format for the C library, so "%*5ld" gives suppress = true, width "5", length "l" and
// conversion "d".
struct Directive {
    bool suppress = false;
    std::string width;
    std::string length;
    std::string conversion;  // 's', 'd', or a whole scan set "[...]"
};

// Parses the directive after '%'. Returns the character after it, or
// nullptr for a malformed one.
const char* parseDirective(const char* p, Directive& d) {
    if (*p == '*') {
        d.suppress = true;
        ++p;
    }
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        d.width += *p++;
    }
    while (*p != '\0' && std::strchr("hlLjztq", *p) != nullptr) {
        d.length += *p++;
    }
    if (*p == '\0') {
        return nullptr;
    }
    if (*p != '[') {
        d.conversion = *p;
        return p + 1;
    }
    const char* end = p + 1;
    if (*end == '^') {
        ++end;
    }
    if (*end == ']') {
        ++end;
    }
    end = std::strchr(end, ']');
    if (end == nullptr) {
        return nullptr;
    }
    d.conversion.assign(p, end + 1);
    return end + 1;
}

void storeCount(const Directive& d, void* target, int consumed) {
    if (d.length == "hh") {
        *static_cast<signed char*>(target) = static_cast<signed char>(consumed);
    } else if (d.length == "h") {
        *static_cast<short*>(target) = static_cast<short>(consumed);
    } else if (d.length == "l") {
        *static_cast<long*>(target) = consumed;
    } else if (d.length == "ll" || d.length == "q" || d.length == "j") {
        *static_cast<long long*>(target) = consumed;
    } else if (d.length == "z" || d.length == "t") {
        *static_cast<size_t*>(target) = static_cast<size_t>(consumed);
    } else {
        *static_cast<int*>(target) = consumed;
    }
}

// Outcome of one directive. run() maps badArgument to EOF, matchFailure to the number of fields
// assigned so far, and inputFailure to one or the other depending on whether a conversion has
// already succeeded.
enum class Step { ok, matchFailure, inputFailure, badArgument };

class Scanner {
public:
    // The list is duplicated with va_copy because va_arg changes it. The destructor ends this
    // copy, while the caller still has to end its own.
    Scanner(const char* input, va_list ap) : start_(input), in_(input) { va_copy(ap_, ap); }
    ~Scanner() { va_end(ap_); }
    // A member-wise copy would share or duplicate the va_list without va_copy and end it a second
    // time.
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    int run(const char* fmt) {
        const char* f = fmt;
        while (*f != '\0') {
            Step step = Step::ok;
            if (std::isspace(static_cast<unsigned char>(*f))) {
                while (std::isspace(static_cast<unsigned char>(*in_))) {
                    ++in_;
                }
                ++f;
                continue;
            }
            if (*f != '%' || f[1] == '%') {
                if (*f == '%') {
                    ++f;  // "%%" matches one '%' after optional white space
                    while (std::isspace(static_cast<unsigned char>(*in_))) {
                        ++in_;
                    }
                }
                if (*in_ == '\0') {
                    step = Step::inputFailure;
                } else if (*in_ != *f) {
                    step = Step::matchFailure;
                } else {
                    ++in_;
                    ++f;
                }
            } else {
                Directive d;
                const char* next = parseDirective(f + 1, d);
                step = next == nullptr ? Step::badArgument : convert(d);
                f = next;
            }
            if (step == Step::badArgument) {
                return EOF;
            }
            if (step == Step::inputFailure) {
                return assigned_ == 0 && !converted_ ? EOF : assigned_;
            }
            if (step == Step::matchFailure) {
                return assigned_;
            }
        }
        return assigned_;
    }

private:
    Step convert(const Directive& d) {
        const char c = d.conversion[0];
        if (c == 'n') {
            if (!d.suppress) {
                void* target = va_arg(ap_, void*);
                if (target == nullptr) {
                    return Step::badArgument;
                }
                storeCount(d, target, static_cast<int>(in_ - start_));
            }
            return Step::ok;
        }
        const bool text = c == 's' || c == 'c' || c == '[';
        if (text && !d.length.empty()) {
            return Step::badArgument;  // wide text conversions are not offered
        }
        std::string sub = "%";
        if (d.suppress) {
            sub += '*';
        }
        sub += d.width + d.length + d.conversion + "%n";

        int used = -1;
        int got = 0;
        if (d.suppress) {
            got = std::sscanf(in_, sub.c_str(), &used);
        } else if (!text) {
            void* target = va_arg(ap_, void*);
            if (target == nullptr) {
                return Step::badArgument;
            }
            got = std::sscanf(in_, sub.c_str(), target, &used);
        } else {
            return convertText(d, sub);
        }
        return finish(got, used, d.suppress);
    }

    Step convertText(const Directive& d, const std::string& sub) {
        char* target = va_arg(ap_, char*);
        const rsize_t size = va_arg(ap_, rsize_t);
        if (target == nullptr || size == 0 || size > VARDEX_RSIZE_MAX) {
            return Step::badArgument;
        }
        // No field can be longer than what is left of the input.
        std::string scratch(std::strlen(in_) + 1, '\0');
        int used = -1;
        const int got = std::sscanf(in_, sub.c_str(), scratch.data(), &used);
        const Step step = finish(got, used, false, false);
        if (step != Step::ok) {
            target[0] = '\0';
            return step;
        }
        const bool isChar = d.conversion[0] == 'c';
        const rsize_t len =
            isChar ? static_cast<rsize_t>(d.width.empty() ? 1 : std::stoul(d.width)) : std::strlen(scratch.c_str());
        if (len + (isChar ? 0 : 1) > size) {
            target[0] = '\0';
            return Step::matchFailure;
        }
        std::memcpy(target, scratch.data(), len);
        if (!isChar) {
            target[len] = '\0';
        }
        ++assigned_;
        return Step::ok;
    }

    Step finish(int got, int used, bool suppressed, bool count = true) {
        if (got == EOF) {
            return Step::inputFailure;
        }
        if (used < 0) {
            return Step::matchFailure;
        }
        in_ += used;
        converted_ = true;
        if (!suppressed && count) {
            ++assigned_;
        }
        return Step::ok;
    }

    const char* start_;
    const char* in_;
    va_list ap_;
    int assigned_ = 0;
    bool converted_ = false;
};

}  // namespace

int sscanf_s(const char* buffer, const char* fmt, ...) {
    if (buffer == nullptr || fmt == nullptr) {
        return EOF;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = EOF;
    try {
        Scanner scanner(buffer, ap);
        n = scanner.run(fmt);
    } catch (...) {
        n = EOF;  // no memory for the scratch buffer
    }
    va_end(ap);
    return n;
}
