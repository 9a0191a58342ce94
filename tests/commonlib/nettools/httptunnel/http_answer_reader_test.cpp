/*
 * Drives HttpAnswerReader over a local socket pair: the test writes proxy answers in chosen pieces
 * at one end and the reader consumes them at the other. The sequence under test is read_header
 * until it returns true, skip_body until the body is gone, then next_answer before the next
 * header. What is still in the socket afterwards shows whether the reader stopped at exactly the
 * right byte, since the bytes after a 200 header belong to the tunnel's target. The last tests
 * cover the two text helpers, the bounded search and the shortening of an answer for the log.
 */
#include "commonlib/nettools/httptunnel/http_answer_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The reader's end is non-blocking, as the tunnel's socket is.
class Pair {
public:
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Without this, a read_header on a partial header could block for good, because the same
        // thread has to send the remaining bytes.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    int reader() const { return fds_[0]; }
    void peer_sends(const std::string& bytes) {
        // This end blocks and nothing reads meanwhile, so a test must send no more than the socket
        // buffer holds. ASSERT_EQ leaves only this method, not the calling test.
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what the reader left, up to 8192 bytes in one call, and so consumes it. Nothing
    // pending and a failed recv both give an empty string.
    std::string rest() {
        char buf[8192];
        const ssize_t n = recv(fds_[0], buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(HttpAnswerReaderTest, HeaderSplitAcrossReadsIsCompletedExactly) {
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // Nothing has been sent yet: an empty socket means "not complete", the same as a partial
    // header.
    EXPECT_FALSE(reader.read_header());
    pair.peer_sends("HTTP/1.1 200 Conn");
    EXPECT_FALSE(reader.read_header());
    pair.peer_sends("ection established\r\n\r");
    EXPECT_FALSE(reader.read_header());
    // The final LF of the blank line arrives together with target bytes. The reader must take the
    // LF and leave the rest in the socket.
    pair.peer_sends("\ntarget bytes");
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes after a 200 header are the target's.
    EXPECT_TRUE(reader.skip_body());
    EXPECT_EQ(pair.rest(), "target bytes");
}

TEST(HttpAnswerReaderTest, BodyOfAnAnswerIsConsumedBeforeTheNextHeader) {
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    const std::string body(3047, 'b');
    pair.peer_sends("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3047\r\n\r\n" +
                    body.substr(0, 1000));
    ASSERT_TRUE(reader.read_header());
    // 1000 of the 3047 bytes are there, so the body is not finished. The reader has to remember
    // the 2047 still owed for the next call.
    EXPECT_FALSE(reader.skip_body());
    // The body's end, the next answer and later bytes arrive in one write, so only the count of
    // 2047 separates them.
    pair.peer_sends(body.substr(1000) + "HTTP/1.1 200 Connection established\r\n\r\nafter");
    EXPECT_TRUE(reader.skip_body());
    reader.next_answer();
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(pair.rest(), "after");
}

TEST(HttpAnswerReaderTest, UnreadBodyIsSkippedByTheNextRead) {
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    pair.peer_sends(
        "HTTP/1.1 403 Forbidden\r\ncontent-length:  5\r\n\r\nabcdeHTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(reader.read_header());
    // No skip_body here: the five bytes "abcde" are still unread, and the following read_header
    // has to drop them before it looks for a status line.
    reader.next_answer();
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header().substr(0, 12), "HTTP/1.1 200");
}

// The answer placed behind a body. Reading it back whole proves that the body ended at the right
// byte.
const char* const kNext = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(HttpAnswerReaderTest, ChunkedBodyIsConsumedPieceByPieceBeforeTheNextHeader) {
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // The write ends in the middle of the chunk size: this "1" and the "a4" sent next make 0x1A4,
    // or 420 bytes of data.
    pair.peer_sends("HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n1");
    ASSERT_TRUE(reader.read_header());
    const std::string page(0x1A4, 'p');
    // Every step of the framing may end a read: inside the size, inside an
    // extension, inside the data, before each line end, in the trailer.
    const std::string rest = "a4;lang=\"en gb\"\r\n" + page + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    size_t sent = 0;
    // Offsets into rest: the size line takes 17 bytes, the data runs from 17 to 437. So 2 stops
    // after the size digits, 7 within the extension, 17 before the data, 200 in it and 436 one
    // byte short of its end; 438 and 441 fall between a CR and its LF, and 452 is inside the
    // trailer field.
    for (size_t cut : {2u, 7u, 17u, 200u, 436u, 438u, 441u, 452u}) {
        pair.peer_sends(rest.substr(sent, cut - sent));
        sent = cut;
        EXPECT_FALSE(reader.skip_body()) << "after " << cut << " bytes";
        // A false from skip_body has two meanings, more bytes needed or connection given up;
        // failed() tells them apart.
        EXPECT_FALSE(reader.failed());
    }
    pair.peer_sends(rest.substr(sent) + kNext + "target");
    EXPECT_TRUE(reader.skip_body());
    reader.next_answer();
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), kNext);
    EXPECT_EQ(pair.rest(), "target");
}

// Well-formed bodies: each is consumed to its end and the next answer is
// read whole.
TEST(HttpAnswerReaderTest, ChunkedBodiesOfEveryShapeEndWhereTheyShould) {
    // fields holds whole header lines with their CRLF, body the bytes as sent. Sizes are
    // hexadecimal: "000A" announces 10 bytes, and "27" announces 39, the 35 of the status text
    // plus two CRLF pairs. The 1500-byte pads push the framing field beyond the 1200-byte buffer,
    // so it must be honoured although header() cannot show it.
    struct Case {
        const char* what;
        std::string fields;
        std::string body;
    } cases[] = {
        {"no data chunk", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
        {"upper-case hex and leading zeros", "Transfer-Encoding: chunked\r\n", "000A\r\n0123456789\r\n00\r\n\r\n"},
        {"extensions, quoted and bare", "Transfer-Encoding: chunked\r\n",
         "3;a=1;b=\"x;y\" ; c\r\nabc\r\n0;last\r\n\r\n"},
        {"blank before an extension", "Transfer-Encoding: chunked\r\n", "3 \t;x\r\nabc\r\n0\r\n\r\n"},
        {"trailer fields", "Transfer-Encoding: chunked\r\n", "1\r\nz\r\n0\r\nA: 1\r\nB:\t2\r\n\r\n"},
        {"data holding CRLF and a header", "Transfer-Encoding: chunked\r\n",
         "27\r\nHTTP/1.1 200 Connection established\r\n\r\n\r\n0\r\n\r\n"},
        {"field name in any case", "transfer-encoding:  CHUNKED \r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"codings over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         "2\r\nab\r\n0\r\n\r\n"},
        {"chunked wins over Content-Length", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
         "2\r\nab\r\n0\r\n\r\n"},
        {"framing field past the header buffer", "X-Pad: " + std::string(1500, 'x') + "\r\nContent-Length: 4\r\n",
         "page"},
        {"chunked past the header buffer", "X-Pad: " + std::string(1500, 'x') + "\r\nTransfer-Encoding: chunked\r\n",
         "4\r\npage\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        char buf[1200] = {};
        HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
        // All in one write, so the reader cannot rely on a pause in the data to find the end of
        // the body.
        pair.peer_sends("HTTP/1.1 407 Proxy Authentication Required\r\n" + c.fields + "\r\n" + c.body + kNext +
                        "target");
        ASSERT_TRUE(reader.read_header());
        EXPECT_TRUE(reader.skip_body());
        EXPECT_FALSE(reader.failed());
        reader.next_answer();
        ASSERT_TRUE(reader.read_header());
        EXPECT_EQ(reader.header(), kNext);
        EXPECT_EQ(pair.rest(), "target");
    }
}

// Bodies whose end cannot be found: the reader gives up on the connection
// instead of reading the rest as the next answer.
TEST(HttpAnswerReaderTest, MalformedOrUnboundedBodiesFailTheConnection) {
    // head includes the status line here because one case needs HTTP/1.0. The 17-digit size is 2
    // to the power of 64, one more than 64 bits can hold. The two over-long cases are built from
    // the limits in HttpChunkedBody, so they follow a change of those constants.
    struct Case {
        const char* what;
        std::string head;
        std::string body;
    } cases[] = {
        {"no size", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "\r\nabc\r\n0\r\n\r\n"},
        {"size not hex", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "g\r\nx\r\n0\r\n\r\n"},
        {"sign before the size", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "-1\r\nx\r\n0\r\n\r\n"},
        {"size beyond 64 bits", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "10000000000000000\r\n"},
        {"text after the size", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "5 x\r\nhello\r\n0\r\n\r\n"},
        {"LF alone ends the size line", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"},
        {"CR without LF", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "5\rhello\r\n0\r\n\r\n"},
        {"control byte in an extension", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n",
         std::string("5;a\x01\r\nhello\r\n0\r\n\r\n")},
        {"size line too long", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n",
         "5;" + std::string(HttpChunkedBody::kMaxSizeLine, 'e') + "\r\nhello\r\n0\r\n\r\n"},
        {"data longer than its size", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello!\r\n0\r\n\r\n"},
        {"LF alone after the data", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\n0\r\n\r\n"},
        {"LF alone in the trailer", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n", "0\r\nX-T: 1\n\r\n"},
        {"trailer too long", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n",
         "0\r\nX-T: " + std::string(HttpChunkedBody::kMaxTrailer, 't') + "\r\n\r\n"},
        {"last coding not chunked", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked, gzip\r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"no chunked coding", "HTTP/1.1 407 A\r\nTransfer-Encoding: gzip\r\n", "ab"},
        {"coding in HTTP/1.0", "HTTP/1.0 407 A\r\nTransfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"coding field too long to read",
         "HTTP/1.1 407 A\r\nTransfer-Encoding: " + std::string(300, ' ') + "chunked\r\n", "2\r\nab\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        char buf[1200] = {};
        HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
        // kNext follows as bait: a reader that lost its place and searched on would find a valid
        // 200 answer in it.
        pair.peer_sends(c.head + "\r\n" + c.body + kNext);
        // The header itself still reads; only what follows it is lost.
        ASSERT_TRUE(reader.read_header());
        EXPECT_EQ(reader.header().substr(0, 13), c.head.substr(0, 13));
        EXPECT_FALSE(reader.skip_body());
        EXPECT_TRUE(reader.failed());
        // next_answer must not clear the failure; otherwise leftover body bytes could be taken for
        // a new answer.
        reader.next_answer();
        EXPECT_FALSE(reader.read_header());
    }
}

TEST(HttpAnswerReaderTest, LongHeaderIsCutInTheBufferButConsumedWhole) {
    Pair pair;
    char buf[64];
    // Filled with a non-zero byte so that the check of the last byte proves the reader wrote the
    // terminator itself.
    memset(buf, 'z', sizeof(buf));
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    pair.peer_sends("HTTP/1.1 200 Connection established\r\nX-Long: " + std::string(5000, 'l') + "\r\n\r\nmine");
    ASSERT_TRUE(reader.read_header());
    // 63 characters of text and the NUL fill the 64 bytes. The remainder of the 5000-byte field is
    // dropped but still has to be read, or it would show up in front of "mine".
    EXPECT_EQ(reader.header().size(), sizeof(buf) - 1);
    EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
    EXPECT_EQ(pair.rest(), "mine");
}

TEST(HttpAnswerReaderTest, TextEndsAtANulByte) {
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // The explicit length carries the bytes behind the embedded NUL; built from the pointer alone,
    // the string would end there.
    pair.peer_sends(std::string("HTTP/1.1 403 x\0 200 connection established\r\n\r\n", 47));
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 403 x");
    // Text hidden behind the NUL must not make a 403 look like an established tunnel.
    EXPECT_FALSE(http_contains_ci(reader.header(), "200 connection established"));
}

// The receive function is a plain pointer with no context argument, so its descriptor and call
// count are kept in globals.
int g_recv_fd = -1;
int g_recv_calls = 0;
int recv_through(char* buffer, int length) {
    ++g_recv_calls;
    return static_cast<int>(recv(g_recv_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT));
}

TEST(HttpAnswerReaderTest, ReceiveFunctionTakesThePlaceOfTheSocket) {
    Pair pair;
    g_recv_fd = pair.reader();
    char buf[1200] = {};
    // With -1 as the socket, the header can arrive only through recv_through.
    HttpAnswerReader reader(&recv_through, -1, buf, sizeof(buf));
    pair.peer_sends("HTTP/1.0 200 Connection established\r\n\r\nnext");
    ASSERT_TRUE(reader.read_header());
    EXPECT_GT(g_recv_calls, 0);
    EXPECT_EQ(pair.rest(), "next");
}

TEST(HttpAnswerReaderTest, CaseInsensitiveSearchIsBounded) {
    const char text[] = "HTTP/1.1 200 CONNECTION ESTABLISHED";
    EXPECT_TRUE(http_contains_ci(text, "200 connection established"));
    // The view ends after "HTTP/1.1 200 CONNECT", yet the array goes on with the matching text; a
    // search past the view's length would find it.
    EXPECT_FALSE(http_contains_ci(std::string_view(text, 20), "200 connection established"));
    EXPECT_FALSE(http_contains_ci("", "x"));
}

// A challenge token is never part of what the log shows of an answer.
TEST(HttpAnswerReaderTest, AnswerForTheLogStopsBeforeAChallengeToken) {
    const std::string pad(80, 'x');
    // shown is the expected text for a limit of 64. With a challenge the cut comes right after the
    // scheme name, so later fields such as Via are lost as well. In the NTLM case that is 40
    // characters, well under the limit, so it is the token and not the length that ends the text.
    struct Case {
        const char* what;
        std::string answer;
        std::string shown;
    } cases[] = {
        {"no challenge, cut to the limit", "HTTP/1.1 403 Access violation\r\nX-Pad: " + pad,
         ("HTTP/1.1 403 Access violation\r\nX-Pad: " + pad).substr(0, 64)},
        {"short answer whole", "HTTP/1.1 403 Unauthorized\r\n\r\n", "HTTP/1.1 403 Unauthorized\r\n\r\n"},
        {"NTLM challenge", "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n",
         "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM"},
        {"lower case, tab", "HTTP/1.1 407 X\r\nproxy-authenticate:\tntlm TlRMTVNTUAACAAAA\r\n",
         "HTTP/1.1 407 X\r\nproxy-authenticate:\tntlm"},
        {"scheme without a token", "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM\r\nVia: 1.1 p\r\n\r\n",
         "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM"},
        {"field at the end", "HTTP/1.1 407 X\r\nProxy-Authenticate:", "HTTP/1.1 407 X\r\nProxy-Authenticate:"},
        {"field past the limit", "HTTP/1.1 407 " + pad + "\r\nProxy-Authenticate: NTLM TlRM",
         ("HTTP/1.1 407 " + pad).substr(0, 64)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http_answer_for_log(c.answer, 64), c.shown);
    }
}

}  // namespace
