/*
 * Cuts the byte stream a proxy sends into separate answers: header bytes are taken up to the blank
 * line, then Content-Length tells how many body bytes to discard before the next header.
 * read_header, skip_body and next_answer form the cycle, and the first two get their bytes through
 * read_some, which remembers that the connection has ended. Progress is kept in the members, so a
 * call that runs out of input returns false and a later call carries on from there.
 */
#include "commonlib/nettools/httptunnel/http_answer_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

// Bytes one read_header or skip_body call takes at most, so that a peer that
// never stops sending cannot hold the caller.
constexpr size_t kReadBudget = 64 * 1024;
constexpr uint32_t kBlankLine = 0x0D0A0D0A;  // "\r\n\r\n"

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7F
// can have.
bool equal_ci(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

bool http_contains_ci(std::string_view text, std::string_view needle)
{
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), equal_ci) != text.end();
}

// "Proxy-Authenticate: NTLM abc" ends after "NTLM", and later fields are dropped with the token.
// Without that field only max_len limits the text.
std::string_view http_answer_for_log(std::string_view answer, size_t max_len)
{
    static constexpr std::string_view kField = "proxy-authenticate:";
    const auto field = std::search(answer.begin(), answer.end(), kField.begin(), kField.end(), equal_ci);
    size_t cut = answer.size();
    if (field != answer.end()) {
        size_t i = static_cast<size_t>(field - answer.begin()) + kField.size();
        while (i < answer.size() && (answer[i] == ' ' || answer[i] == '\t')) {
            ++i;
        }
        while (i < answer.size() && answer[i] != ' ' && answer[i] != '\t' && answer[i] != '\r' &&
               answer[i] != '\n') {
            ++i;
        }
        cut = i;
    }
    return answer.substr(0, std::min(cut, max_len));
}

HttpAnswerReader::HttpAnswerReader(HttpTunnelRecvFunc recv_fn, int fd, char* header, size_t capacity)
    : m_recv_fn(recv_fn), m_fd(fd), m_header(header), m_capacity(capacity)
{
}

// Once m_closed is set the source is not asked again. A negative result from m_recv_fn never sets
// it, because the socket error is consulted only for the direct read.
int HttpAnswerReader::read_some(char* buf, int len)
{
    if (m_closed) {
        return 0;
    }
    const int n = m_recv_fn != nullptr ? m_recv_fn(buf, len) : DREM_Recv(m_fd, buf, len, 0);
    if (n == 0) {
        m_closed = true;
    } else if (n < 0 && m_recv_fn == nullptr) {
        const int err = DREM_GetLastSocketErr();
        // Other errors, such as a read that would block, leave m_closed false so that the caller
        // can try again.
        m_closed = err == DREM_WSAECONNRESET || err == DREM_WSAECONNABORTED || err == DREM_WSAENOTCONN ||
                   err == DREM_WSAENOTSOCK || err == DREM_WSAESHUTDOWN;
    }
    return n;
}

bool HttpAnswerReader::read_header()
{
    if (m_complete) {
        return true;
    }
    // Body bytes left from the previous answer must go first, or they would be read as header
    // text.
    if (!skip_body()) {
        return false;
    }
    // One byte at a time: nothing past the blank line may be taken from the
    // connection.
    for (size_t taken = 0; taken < kReadBudget; ++taken) {
        char byte = 0;
        if (read_some(&byte, 1) != 1) {
            return false;
        }
        // Keeps room for the byte and its terminator. Storing stops when the buffer is full, but
        // m_tail still follows the stream, so the end of a long header is found.
        if (m_len + 1 < m_capacity) {
            m_header[m_len++] = byte;
            m_header[m_len] = '\0';
        }
        // The shift pushes the oldest of four bytes out, so the comparison works even when the
        // blank line arrives across several calls.
        m_tail = (m_tail << 8) | static_cast<unsigned char>(byte);
        if (m_tail == kBlankLine) {
            m_complete = true;
            parse_header();
            return true;
        }
    }
    return false;
}

std::string_view HttpAnswerReader::header() const
{
    return std::string_view(m_header, strnlen(m_header, m_len));
}

void HttpAnswerReader::parse_header()
{
    m_body_left = 0;
    const std::string_view text(m_header, m_len);
    // A 2xx answer to CONNECT has no body: what follows is the target's.
    const size_t space = text.find(' ');
    // The status code follows the first space: in "HTTP/1.1 200" the character after it is '2'.
    if (space != std::string_view::npos && space + 1 < text.size() && text[space + 1] == '2') {
        return;
    }
    static constexpr std::string_view kName = "\r\ncontent-length:";
    // The line break that starts kName ties the match to the start of a line, so
    // "X-Content-Length:" does not count. The first match decides.
    for (size_t pos = 0; pos + kName.size() <= text.size(); ++pos) {
        if (!std::equal(kName.begin(), kName.end(), text.begin() + static_cast<std::ptrdiff_t>(pos), equal_ci)) {
            continue;
        }
        size_t i = pos + kName.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
            // Held at the maximum instead of wrapping to a small count, which would let body bytes
            // pass for the next header.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                value = std::numeric_limits<uint64_t>::max();
                break;
            }
            value = value * 10 + digit;
        }
        m_body_left = value;
        return;
    }
}

bool HttpAnswerReader::skip_body()
{
    char scratch[1024];
    size_t taken = 0;
    while (m_body_left != 0 && taken < kReadBudget) {
        const int want = static_cast<int>(std::min<uint64_t>(m_body_left, sizeof(scratch)));
        const int n = read_some(scratch, want);
        if (n <= 0) {
            break;
        }
        // A receive function that reports more than it was asked for cannot push the unsigned
        // m_body_left below zero.
        const size_t got = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>(want));
        m_body_left -= got;
        taken += got;
    }
    return m_body_left == 0;
}

// m_body_left is kept on purpose: the next read_header uses it to drop the rest of this answer's
// body. m_closed stays as well.
void HttpAnswerReader::next_answer()
{
    memset_s(m_header, m_capacity, 0, m_capacity);
    m_len = 0;
    m_tail = 0;
    m_complete = false;
}
