/*
 * Checks the text side of a download without sockets: splitting a source URL, writing the request
 * and taking the body out of a raw response. http_response_body fails only for an incomplete head
 * in these cases; otherwise it gives the body bytes and a cut text, which is empty when nothing
 * shows that bytes are missing. Much of what is fixed here is leniency: odd ports, statuses and
 * chunk sizes have a set outcome instead of an error.
 */
#include "fetch/http_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

TEST(SourceUrl, SplitsAuthorityPortAndPath) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"https://example.com/list.txt", "example.com", 443, "/list.txt"},
        {"https://example.com", "example.com", 443, "/"},
        {"https://example.com:8443/a/b?x=1#f", "example.com", 8443, "/a/b?x=1#f"},
        {"https://127.0.0.1:0/", "127.0.0.1", 0, "/"},
        {"https://127.0.0.1:65535", "127.0.0.1", 65535, "/"},
        // Not a port: the host keeps everything before the last ":" and the port is 443.
        {"https://example.com:65536/", "example.com", 443, "/"},
        {"https://example.com:/x", "example.com", 443, "/x"},
        {"https://example.com:8o/x", "example.com", 443, "/x"},
        {"https://example.com:-1/x", "example.com", 443, "/x"},
        // The last ":" splits, so a bare IPv6 literal loses its last group to the port.
        {"https://::1:8443/", "::1", 8443, "/"},
        {"https://[::1]:8443/", "[::1]", 8443, "/"},
        {"https://a:b@host/", "a", 443, "/"},
        {"https://host/p:1", "host", 443, "/p:1"},
        {"https:///x", "", 443, "/x"},
    };
    for (const auto& c : cases) {
        auto url = split_source_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->path, c.path) << c.url;
    }
    // The prefix is compared byte for byte: capitals, a leading space or a single slash give no
    // result.
    for (const char* url : {"http://example.com/", "HTTPS://example.com/", "Https://x/", " https://x/", "", "https:/x"})
        EXPECT_FALSE(split_source_url(url)) << url;
}

TEST(SourceUrl, RequestNamesPathAndHostWithoutPort) {
    // This URL is known to split, so the result is dereferenced unchecked. Port 8443 does not
    // appear in the Host header.
    EXPECT_EQ(source_request(*split_source_url("https://example.com:8443/sub/list.txt?token=a")),
              "GET /sub/list.txt?token=a HTTP/1.1\r\nHost: example.com\r\nUser-Agent: tarnvpn/1.6\r\n"
              "Accept: */*\r\nConnection: close\r\n\r\n");
}

TEST(HttpResponse, BodyFollowsTheHeadWhateverTheStatus) {
    struct Case {
        std::string response;
        std::string body;
        // Empty when nothing shows a loss, else the bytes received and the bytes promised.
        // fetch_source puts this text between the parentheses of its truncated download error.
        std::string cut = "";
    };
    // Take "CONTENT-LENGTH:\t7 " with the body "ab": the name matches in any case, the tab and the
    // space are trimmed, and 7 is more than the 2 bytes present, so the cut is "2 of 7 bytes". A
    // value that does not parse, or overflows, counts as no length at all. A Content-Length in the
    // place of the status line is not read as a header. The last row passes explicit sizes because
    // its literal holds a zero byte: 5 bytes of head and 3 of body.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nvless://x", "vless://x"},
        {"HTTP/1.1 404 Not Found\r\n\r\n<a href=\"https://x\">", "<a href=\"https://x\">"},
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
        // Content-Length only tells a body that stopped short; a longer one is kept whole.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", "abcdef"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", "abcdef"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nab", "ab", "2 of 99 bytes"},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:\t7 \r\n\r\nab", "ab", "2 of 7 bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", "", "0 of 5 bytes"},
        // The first of two lengths counts.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\nabc", "abc"},
        // Not a length: a value that is no plain number, or another header's name.
        {"HTTP/1.1 200 OK\r\nContent-Length: 9x\r\n\r\nab", "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -9\r\n\r\nab", "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nab", "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nab", "ab"},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\n\r\nab", "ab"},
        {"Content-Length: 99\r\n\r\nab", "ab"},
        // Only the first blank line ends the head.
        {"HTTP/1.1 200 OK\r\n\r\n\r\n\r\nx", "\r\n\r\nx"},
        {"garbage\r\n\r\nbody", "body"},
        {"\r\n\r\n", ""},
        // Bytes pass through untouched; the text conversion comes later.
        {std::string("H\r\n\r\n\xff\x00z", 8), std::string("\xff\x00z", 3)},
    };
    for (const auto& c : cases) {
        auto body = http_response_body(c.response);
        // A body cut short is still a result here, not an error, so a caller has to look at cut as
        // well.
        ASSERT_TRUE(body) << c.response;
        EXPECT_EQ(body->bytes, c.body) << c.response;
        EXPECT_EQ(body->cut, c.cut) << c.response;
    }
}

TEST(HttpResponse, WithoutACompleteHeadIsBad) {
    // The third is one byte short of the CR LF CR LF that ends a head, and the fourth shows that
    // bare line feeds do not end one.
    for (const char* response : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n\r", "HTTP/1.1 200 OK\n\nbody"}) {
        auto body = http_response_body(response);
        ASSERT_FALSE(body) << response;
        EXPECT_EQ(body.error(), Error::invalid_data("bad http response"));
    }
}

// The chunked header is found even inside a longer name such as X-Transfer-Encoding, unlike
// Content-Length, whose name must match in full. Once a body is chunked, Content-Length no longer
// decides whether it is whole.
TEST(HttpResponse, ChunkedBodies) {
    struct Case {
        const char* what;
        std::string head;
        std::string body;
        std::string decoded;
        // When false, cut must read "no last chunk", and the bytes decoded up to that point are
        // still given.
        bool whole;  // nothing shows a cut
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sizes are hex, and data is counted, not searched for line ends. With "ff" and then "xy", 255
    // bytes are asked for and the 2 present are taken. Two bytes after the data are skipped
    // unread, then the next size line is expected. A size that is zero, or empty once extension
    // and padding are gone, ends the body as whole, but only if its own CR LF is there: "0\r\n" is
    // enough, a bare "0" is not. The blank line after it is not required.
    const std::vector<Case> cases = {
        {"plain chunks", chunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
        {"extensions", chunked, "5;name=value\r\nhello\r\n6;a=1;b\r\n world\r\n0;last\r\n\r\n", "hello world", true},
        {"padded sizes", chunked, " 5 \r\nhello\r\n\t6 ; ext\r\n world\r\n0\r\n\r\n", "hello world", true},
        {"hex either case", chunked, "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij", true},
        {"header any case", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", "abc",
         true},
        {"header anywhere in the head", "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n",
         "abc", true},
        {"other coding is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "3\r\nabc\r\n",
         "3\r\nabc\r\n", true},
        {"chunks, not Content-Length, mark the end",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", "abc",
         true},
        {"zero size ends, trailers dropped", chunked, "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n3\r\nxyz\r\n", "abc", true},
        {"empty size ends", chunked, "3\r\nabc\r\n\r\n3\r\nxyz\r\n", "abc", true},
        {"size cut to nothing ends", chunked, "3\r\nabc\r\n;ext\r\n3\r\nxyz\r\n", "abc", true},
        {"empty body", chunked, "\r\n", "", true},
        // Whatever else ends the body leaves it without its last chunk.
        {"unparsable size ends", chunked, "3\r\nabc\r\nzz\r\nxyz\r\n", "abc", false},
        {"signed size ends", chunked, "3\r\nabc\r\n+3\r\nxyz\r\n", "abc", false},
        {"oversized number ends", chunked, "3\r\nabc\r\n1ffffffffffffffff\r\nxyz\r\n", "abc", false},
        {"no line end ends", chunked, "3\r\nabc\r\n3", "abc", false},
        {"last size without its line end", chunked, "3\r\nabc\r\n0", "abc", false},
        {"cut after a chunk", chunked, "3\r\nabc\r\n", "abc", false},
        {"cut before a chunk's line end", chunked, "3\r\nabc", "abc", false},
        {"short last chunk taken as far as it goes", chunked, "3\r\nabc\r\nff\r\nxy", "abcxy", false},
        {"huge size takes the rest", chunked, "ffffffffffff\r\nrest of it", "rest of it", false},
        {"two bytes skipped whatever they are", chunked, "3\r\nabcXY3\r\ndef\r\n0\r\n\r\n", "abcdef", true},
        {"size line may hold CR LF of data", chunked, "2\r\n\r\n\r\n0\r\n\r\n", "\r\n", true},
        {"nothing at all", chunked, "", "", false},
    };
    for (const auto& c : cases) {
        auto body = http_response_body(c.head + c.body);
        ASSERT_TRUE(body) << c.what;
        EXPECT_EQ(body->bytes, c.decoded) << c.what;
        EXPECT_EQ(body->cut, c.whole ? "" : "no last chunk") << c.what;
    }
}

}  // namespace
}  // namespace quillon
