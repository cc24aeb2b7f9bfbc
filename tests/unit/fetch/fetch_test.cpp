/*
 * Runs fetch_source against a scripted TLS server on loopback and checks what comes back: the
 * decoded body or the error. A case fixes the server's raw response, and where it matters how the
 * connection ends, then fetches the server's URL and compares the result. The server also keeps
 * the requests it has read, which shows what the client sent, or that it sent nothing.
 */
#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "fetch/https_source.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using testing::http_response;
using testing::HttpsSource;
using testing::run_task;
using testing::source_pki;

// Blocks until the download ends. The trust is the test PKI's own, so a server that presents
// source_pki().untrusted is refused.
Result<std::string> fetch(const std::string& url) {
    asio::io_context io;
    return run_task(io, fetch_source(url, source_pki().trust), 2);
}

const std::string k_links = "vless://0b4e8a4e-2d1c-4c55-9d8a-3f3b2b1c0a01@127.0.0.1:1#a\n";

TEST(FetchSource, SendsTheRequestAndGivesTheBody) {
    HttpsSource source({.response = http_response(k_links)});
    struct Case {
        std::string path;
        std::string request_line;
    };
    // An empty path gives a URL that stops after the port; the request line must still name "/".
    for (const Case& c : {Case{"/sub/list.txt?token=a%20b", "GET /sub/list.txt?token=a%20b HTTP/1.1\r\n"},
                          Case{"", "GET / HTTP/1.1\r\n"}}) {
        auto body = fetch(source.url(c.path));
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(*body, k_links);
        // The server stores a request before it answers, so once a body is back the request of
        // this round is the last in the list.
        ASSERT_FALSE(source.requests().empty());
        EXPECT_EQ(source.requests().back(), c.request_line +
                                                "Host: 127.0.0.1\r\nUser-Agent: tarnvpn/1.6\r\nAccept: */*\r\n"
                                                "Connection: close\r\n\r\n");
    }
}

TEST(FetchSource, DecodesChunksAndReplacesInvalidUtf8) {
    struct Case {
        std::string response;
        std::string body;
    };
    // The first body is made of 8 and 4 bytes, with the text after ";" ignored. In the second,
    // 0xff and 0xfe each become one U+FFFD (ef bf bd), while the unfinished sequence e2 82 at the
    // end becomes one, not two.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "8;name=value\r\nvless://\r\n4;a=1;b=2\r\nx@y:\r\n0;last\r\n\r\n",
         "vless://x@y:"},
        {"HTTP/1.1 200 OK\r\n\r\nok \xff\xfe end \xe2\x82", "ok \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        HttpsSource source({.response = c.response});
        auto body = fetch(source.url());
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(*body, c.body);
    }
}

// Anyone on the path can end the connection early; what came before the cut is not the
// list. The server's close_notify, the last chunk and Content-Length each tell.
TEST(FetchSource, ADownloadCutShortFails) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string plain_head = "HTTP/1.1 200 OK\r\n\r\n";
    // k_links is 59 bytes: 0x10 = 16 go into the first chunk and 0x2b = 43 into the second. If
    // k_links changes length, the second size must change with it, or the decoder looks for the
    // next chunk in the wrong place.
    const std::string chunks = "10\r\n" + k_links.substr(0, 16) + "\r\n2b\r\n" + k_links.substr(16) + "\r\n";
    struct Case {
        const char* what;
        std::string response;
        bool close_notify;
        std::string error;  // empty: the whole body comes back
    };
    // In the first two rows the response itself does not mark its end, so close_notify alone
    // decides. In the last two the missing last chunk is what gets reported, whether close_notify
    // came or not.
    const std::vector<Case> cases = {
        {"to the close, with close_notify", plain_head + k_links, true, ""},
        {"to the close, without close_notify", plain_head + k_links, false, "no close_notify"},
        {"Content-Length met", http_response(k_links), true, ""},
        // A body whose end the response itself marks has lost nothing when close_notify is missing
        // (servers that skip it are common).
        {"Content-Length met, without close_notify", http_response(k_links), false, ""},
        {"last chunk, without close_notify", chunked_head + chunks + "0\r\n\r\n", false, ""},
        {"short of Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + k_links, true,
         std::to_string(k_links.size()) + " of 400 bytes"},
        {"last chunk", chunked_head + chunks + "0\r\n\r\n", true, ""},
        {"no last chunk", chunked_head + chunks, true, "no last chunk"},
        {"no last chunk, without close_notify", chunked_head + chunks, false, "no last chunk"},
    };
    for (const auto& c : cases) {
        HttpsSource source({.response = c.response, .close_notify = c.close_notify});
        auto body = fetch(source.url());
        if (c.error.empty()) {
            ASSERT_TRUE(body) << c.what << ": " << body.error().text;
            EXPECT_EQ(*body, k_links) << c.what;
            continue;
        }
        ASSERT_FALSE(body) << c.what;
        // For the row short of Content-Length the full text is "fetch: truncated download (59 of
        // 400 bytes)".
        EXPECT_EQ(body.error(), Error::eof("fetch: truncated download (" + c.error + ")")) << c.what;
        EXPECT_TRUE(is_truncated_download(body.error())) << c.what;
    }
}

TEST(FetchSource, StopsReadingPastTheCap) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string response = head + k_links;
    // Pads with "a" to 1 MiB beyond the cap, so the server has more to send than the fetcher
    // should take. The head gives no Content-Length, so the early stop is not reported as a cut.
    response.resize(k_source_response_cap + 1024 * 1024, 'a');
    HttpsSource source({.response = response});
    auto body = fetch(source.url());
    ASSERT_TRUE(body) << body.error().text;
    // Reading stops once the buffer is past the cap, at most one piece later.
    EXPECT_GT(body->size() + head.size(), k_source_response_cap);
    // The last read may begin with the buffer just at the cap and add one full piece. The head is
    // added in because the cap applies to the raw response, not to the body alone.
    EXPECT_LE(body->size() + head.size(), k_source_response_cap + k_source_read_piece);
    EXPECT_TRUE(body->starts_with(k_links));
}

TEST(FetchSource, Failures) {
    // No blank line follows the header, so the head is still incomplete when the connection ends.
    HttpsSource no_head({.response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"});
    HttpsSource untrusted({.response = http_response(k_links)}, source_pki().untrusted);
    struct Case {
        std::string url;
        std::string error;  // empty: any error
    };
    // The first two URLs point at a port that is listening, so the refusal comes from the scheme
    // and not from a failed connection. The second shows that the scheme must be in lower case.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(no_head.port()) + "/", "only https"},
        {"HTTPS://127.0.0.1:" + std::to_string(no_head.port()) + "/", "only https"},
        {no_head.url(), "bad http response"},
        {untrusted.url(), ""},
        // Nothing listens on port 1.
        {"https://127.0.0.1:1/list.txt", ""},
    };
    for (const auto& c : cases) {
        auto body = fetch(c.url);
        ASSERT_FALSE(body) << c.url;
        if (!c.error.empty()) {
            EXPECT_EQ(body.error().text, c.error) << c.url;
        }
    }
    // The server stores a request only after a finished handshake and a complete head, so an empty
    // list shows the client gave up before sending one.
    EXPECT_TRUE(untrusted.requests().empty()) << "a request went to a server the fetcher does not trust";
}

}  // namespace
}  // namespace quillon
