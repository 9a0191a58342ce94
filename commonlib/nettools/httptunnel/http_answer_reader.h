// Reads a proxy's answers to CONNECT as HTTP: exactly up to the end of each
// header, so that bytes after a 200 header stay in the socket for the
// target, and the body a header announces (a 407 page sized by
// Content-Length or sent chunked) is consumed before the next answer. Reads
// never block and never write past the header buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commonlib/nettools/httptunnel/http_chunked_body.h"
#include "zel/nettools_proxy.h"

class HttpAnswerReader {
public:
    // header/capacity: where the header text goes (NUL-terminated, cut to
    // capacity - 1 bytes; the rest of a longer header is read and dropped).
    HttpAnswerReader(HttpTunnelRecvFunc recv_fn, int fd, char* header, size_t capacity);

    // Reads what is available now: first what is left of the previous
    // answer's body, then the next header. true once that header is complete.
    bool read_header();
    // The header read, up to its first NUL byte.
    std::string_view header() const;
    // Discards what is available of the current answer's body; true once the
    // whole body is gone (at once for an answer without a body).
    bool skip_body();
    // Done with the current header: wipes it; the next read_header starts a
    // new answer (after the rest of this one's body).
    void next_answer();
    // The proxy closed or reset the connection: no answer will come.
    bool closed() const { return m_closed; }
    // The current answer's body cannot be told apart from what follows it (a
    // malformed chunk, a transfer coding only the connection's end can
    // delimit): no further answer can be read from this connection.
    bool failed() const { return m_failed; }

private:
    enum class Body { None, Length, Chunked };
    // What a header line says about the body, kept while the header is read
    // (the header buffer may hold only part of it).
    struct Framing {
        bool status_seen = false;
        bool success = false;  // 2xx: no body, whatever the fields say
        bool http10 = false;
        bool has_length = false;
        uint64_t length = 0;
        bool has_coding = false;
        bool chunked_last = false;  // the final transfer coding is chunked
        bool broken = false;        // a framing field too long to read
    };
    // Bytes of each header line kept for the framing fields.
    static constexpr size_t kLineKeep = 256;

    int read_some(char* buf, int len);
    void header_byte(char byte);
    void header_line();
    void start_body();
    bool skip_length(size_t& taken);
    bool skip_chunked(size_t& taken);

    HttpTunnelRecvFunc m_recv_fn;
    int m_fd;
    char* m_header;
    size_t m_capacity;
    size_t m_len = 0;
    uint32_t m_tail = 0;  // last four bytes read, to find the blank line
    bool m_complete = false;
    bool m_closed = false;
    bool m_failed = false;
    char m_line[kLineKeep] = {};
    size_t m_line_len = 0;  // bytes of the current line, CR included
    Framing m_framing;
    Body m_body = Body::None;
    uint64_t m_body_left = 0;
    HttpChunkedBody m_chunked;
};

// Case-insensitive search, bounded by the text's length.
bool http_contains_ci(std::string_view text, std::string_view needle);

// What a log line may show of an answer: at most max_len characters, cut
// after the scheme of its first Proxy-Authenticate field, so that no
// challenge token reaches the log.
std::string_view http_answer_for_log(std::string_view answer, size_t max_len);
