/*
 * Checks how HttpAnswerReader takes proxy answers off a stream, and how two helpers search an
 * answer and shorten it for the log. The reader tests use a socket pair: the test writes an answer
 * at one end, in pieces where that matters, and the reader works on the other. A false from
 * read_header or skip_body means that more bytes are needed, and the call is repeated after the
 * next piece; next_answer then moves on to the following answer. What rest() still finds in the
 * socket shows that the reader took nothing beyond its answer.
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
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // The writing end stays blocking, and one thread plays both sides, so what a test sends
        // has to fit in the socket buffer.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~Pair()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    int reader() const { return fds_[0]; }
    // A failed ASSERT_EQ returns from this helper only; the test that called it goes on.
    void peer_sends(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Takes the waiting bytes out of the socket, up to 8192. An empty string stands for nothing
    // waiting as well as for an error.
    std::string rest()
    {
        char buf[8192];
        const ssize_t n = recv(fds_[0], buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(HttpAnswerReaderTest, HeaderSplitAcrossReadsIsCompletedExactly)
{
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // An empty socket is not an error: the reader just has no complete header yet.
    EXPECT_FALSE(reader.read_header());
    pair.peer_sends("HTTP/1.1 200 Conn");
    EXPECT_FALSE(reader.read_header());
    // Ends one byte short of the blank line, so the reader has to recognise an end mark that is
    // split between two reads.
    pair.peer_sends("ection established\r\n\r");
    EXPECT_FALSE(reader.read_header());
    pair.peer_sends("\ntarget bytes");
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes after a 200 header are the target's.
    EXPECT_TRUE(reader.skip_body());
    EXPECT_EQ(pair.rest(), "target bytes");
}

TEST(HttpAnswerReaderTest, BodyOfAnAnswerIsConsumedBeforeTheNextHeader)
{
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // Longer than the 1200-byte buffer. 1000 bytes arrive with the header, so the first skip_body
    // has to report that 2047 are still to come.
    const std::string body(3047, 'b');
    pair.peer_sends("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3047\r\n\r\n" + body.substr(0, 1000));
    ASSERT_TRUE(reader.read_header());
    EXPECT_FALSE(reader.skip_body());
    // The rest of the body and the next header arrive together, so skipping has to stop after
    // exactly 3047 bytes or it would eat into the second answer.
    pair.peer_sends(body.substr(1000) + "HTTP/1.1 200 Connection established\r\n\r\nafter");
    EXPECT_TRUE(reader.skip_body());
    reader.next_answer();
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(pair.rest(), "after");
}

TEST(HttpAnswerReaderTest, UnreadBodyIsSkippedByTheNextRead)
{
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    pair.peer_sends("HTTP/1.1 403 Forbidden\r\ncontent-length:  5\r\n\r\nabcdeHTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(reader.read_header());
    // skip_body was not called, so the five body bytes are still in the socket; the next
    // read_header has to pass over them. The length is found despite the lower-case field name and
    // the two spaces.
    reader.next_answer();
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header().substr(0, 12), "HTTP/1.1 200");
}

TEST(HttpAnswerReaderTest, LongHeaderIsCutInTheBufferButConsumedWhole)
{
    Pair pair;
    char buf[64];
    // With no zero byte in the buffer beforehand, the terminator checked below must have been
    // written by the reader.
    memset(buf, 'z', sizeof(buf));
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    pair.peer_sends("HTTP/1.1 200 Connection established\r\nX-Long: " + std::string(5000, 'l') + "\r\n\r\nmine");
    ASSERT_TRUE(reader.read_header());
    // 63 characters are kept and the last byte holds the terminator, yet the header is read to its
    // end, so "mine" is all that remains.
    EXPECT_EQ(reader.header().size(), sizeof(buf) - 1);
    EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
    EXPECT_EQ(pair.rest(), "mine");
}

TEST(HttpAnswerReaderTest, TextEndsAtANulByte)
{
    Pair pair;
    char buf[1200] = {};
    HttpAnswerReader reader(nullptr, pair.reader(), buf, sizeof(buf));
    // The explicit length keeps the embedded zero; built from the bare literal, the string would
    // end at "x". The words after the zero must not make a 403 look like a success.
    pair.peer_sends(std::string("HTTP/1.1 403 x\0 200 connection established\r\n\r\n", 47));
    ASSERT_TRUE(reader.read_header());
    EXPECT_EQ(reader.header(), "HTTP/1.1 403 x");
    EXPECT_FALSE(http_contains_ci(reader.header(), "200 connection established"));
}

// The reader takes a plain function with no context argument, so the descriptor reaches
// recv_through by way of this global, which has to be set before the first read.
int g_recv_fd = -1;
int g_recv_calls = 0;
int recv_through(char* buffer, int length)
{
    ++g_recv_calls;
    return static_cast<int>(recv(g_recv_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT));
}

TEST(HttpAnswerReaderTest, ReceiveFunctionTakesThePlaceOfTheSocket)
{
    Pair pair;
    g_recv_fd = pair.reader();
    char buf[1200] = {};
    // With -1 as the socket, the bytes can only come through the function.
    HttpAnswerReader reader(&recv_through, -1, buf, sizeof(buf));
    pair.peer_sends("HTTP/1.0 200 Connection established\r\n\r\nnext");
    ASSERT_TRUE(reader.read_header());
    EXPECT_GT(g_recv_calls, 0);
    EXPECT_EQ(pair.rest(), "next");
}

TEST(HttpAnswerReaderTest, CaseInsensitiveSearchIsBounded)
{
    const char text[] = "HTTP/1.1 200 CONNECTION ESTABLISHED";
    EXPECT_TRUE(http_contains_ci(text, "200 connection established"));
    // The view ends after "HTTP/1.1 200 CONNECT", but the array goes on with the rest of the
    // match, so a search that ran past the view would find it.
    EXPECT_FALSE(http_contains_ci(std::string_view(text, 20), "200 connection established"));
    EXPECT_FALSE(http_contains_ci("", "x"));
}

// A challenge token is never part of what the log shows of an answer.
TEST(HttpAnswerReaderTest, AnswerForTheLogStopsBeforeAChallengeToken)
{
    const std::string pad(80, 'x');
    // The shown text ends at the limit or right after the scheme name, whichever comes first.
    // Everything behind the scheme goes, even when no token follows, as with the Via line. In the
    // case past the limit, the field starts after 93 characters, so the cut at 64 comes before it.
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
