// Walks an HTTP/1.1 chunked body (chunk sizes, chunk extensions, chunk data,
// the trailer section) so that its reader can discard exactly the body and
// nothing after it. The caller reads: one byte at a time while want() is
// FramingByte, up to data_left() bytes while it is Data. Framing that breaks
// the grammar, or that runs longer than a proxy's error page ever needs,
// ends in Malformed.
#pragma once

#include <cstddef>
#include <cstdint>

class HttpChunkedBody {
public:
    enum class Want { FramingByte, Data, Done, Malformed };

    // Longest chunk-size line (size and extensions) and longest trailer
    // section accepted, in bytes without their line ends.
    static constexpr size_t kMaxSizeLine = 4096;
    static constexpr size_t kMaxTrailer = 8192;

    Want want() const;
    uint64_t data_left() const { return m_data_left; }
    void take_byte(char byte);
    void take_data(uint64_t n);
    void reset() { *this = HttpChunkedBody(); }

private:
    enum class State {
        Size,         // hex digits of the chunk size
        AfterSize,    // whitespace before an extension or the line end
        Extension,    // ";" name [ "=" value ] ..., up to the line end
        SizeLineEnd,  // LF of the size line
        Data,
        DataCr,  // CRLF after the chunk data
        DataLf,
        TrailerStart,  // start of a trailer line, or the final blank line
        Trailer,
        TrailerLf,
        EndLf,  // LF of the final blank line
        Done,
        Malformed,
    };

    void size_line_byte();

    State m_state = State::Size;
    uint64_t m_size = 0;
    size_t m_digits = 0;
    size_t m_line = 0;     // bytes of the current size line
    size_t m_trailer = 0;  // bytes of the trailer section
    uint64_t m_data_left = 0;
};
