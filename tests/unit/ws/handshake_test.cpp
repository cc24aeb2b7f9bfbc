#include "ws/handshake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::ws {
namespace {

// The example of RFC 6455 section 1.3.
constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view sample_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Handshake, KeyAndAccept) {
    std::array<std::byte, 16> nonce;
    // Copies exactly the 16 characters of the text, leaving out the literal's terminating zero;
    // the array has no room for it.
    std::memcpy(nonce.data(), "the sample nonce", 16);
    EXPECT_EQ(make_client_key(nonce), sample_key);
    EXPECT_EQ(expected_accept(sample_key), sample_accept);
}

TEST(Handshake, Request) {
    EXPECT_EQ(build_upgrade_request("/ray", "example.com", sample_key),
              "GET /ray HTTP/1.1\r\n"
              "Host: example.com\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "\r\n");

    struct {
        std::string_view path;
        std::string_view request_line;
    } const paths[] = {
        {"", "GET / HTTP/1.1\r\n"},
        {"ray", "GET /ray HTTP/1.1\r\n"},
        {"/ray?ed=2560", "GET /ray?ed=2560 HTTP/1.1\r\n"},
        {"?ed=2560", "GET /?ed=2560 HTTP/1.1\r\n"},
    };
    // Only the start of the request is compared here, since the headers were checked in full
    // above. A path without a leading slash gains one, even when it is just a query: "?ed=2560"
    // turns into "/?ed=2560".
    for (const auto& c : paths) {
        EXPECT_TRUE(build_upgrade_request(c.path, "h", sample_key).starts_with(c.request_line)) << c.path;
    }
}

std::vector<std::byte> bytes_of(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return {p, p + s.size()};
}

// RFC 4648's vectors in the URL-safe alphabet without padding, and the two characters that
// differ from standard base64.
TEST(Handshake, Base64UrlWithoutPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64url(bytes_of(in)), out) << in;
}

TEST(Handshake, EarlyDataLimitFromThePathQuery) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"/ray", 0},
        {"/ray?ed=2048", 2048},
        {"?ed=2560", 2560},
        {"/ray?x=1&ed=64&y=2", 64},
        {"/ray?ed=0", 0},
        {"/ray?ed=", 0},
        {"/ray?ed=12a", 0},
        {"/ray?ed=-5", 0},
        {"/ray?red=64", 0},
        {"/ed=64", 0},
        {"/ray?ed=99999999999999999999999999", max_early_data},
        {"/ray?ed=8193", max_early_data},
    };
    for (const auto& [path, limit] : cases) EXPECT_EQ(early_data_limit(path), limit) << path;
}

TEST(Handshake, RequestWithEarlyData) {
    // The header goes last, so a request without early data is the same bytes as ever.
    EXPECT_EQ(build_upgrade_request("/ray?ed=2048", "example.com", sample_key, bytes_of(std::string_view("\x00\x01hello?>", 9))),
              "GET /ray?ed=2048 HTTP/1.1\r\n"
              "Host: example.com\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: AAFoZWxsbz8-\r\n"
              "\r\n");
    EXPECT_EQ(build_upgrade_request("/ray?ed=2048", "h", sample_key, {}),
              build_upgrade_request("/ray?ed=2048", "h", sample_key));
}

TEST(Handshake, EarlyDataTakenOnlyWhenTheServerSelectsItsValue) {
    const std::string_view head_start = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    const std::pair<std::string_view, bool> cases[] = {
        {"Sec-WebSocket-Protocol: AAFo", true},
        {"sec-websocket-protocol:   AAFo  ", true},
        {"Sec-WebSocket-Protocol: AAF", false},
        {"Sec-WebSocket-Protocol: AAFoZ", false},
        {"X-Other: AAFo", false},
        {"", false},
    };
    for (const auto& [line, taken] : cases) {
        const std::string head = std::string(head_start) + std::string(line) + "\r\nSec-WebSocket-Accept: x\r\n\r\n";
        EXPECT_EQ(selects_protocol(head, "AAFo"), taken) << line;
    }
}

constexpr std::size_t whole = ~std::size_t{0};  // the head is the whole response

// When error is set, the loop never looks at head_size, so the 0 in those rows does not mean
// incomplete.
struct ResponseCase {
    const char* name;
    std::string response;
    std::size_t head_size;  // 0: still incomplete
    std::string error;      // empty: accepted
};

std::string ok_head(std::string_view accept_line) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           std::string(accept_line) + "\r\n\r\n";
}

TEST(Handshake, Response) {
    const std::string accept_line = "Sec-WebSocket-Accept: " + std::string(sample_accept);
    const std::string good = ok_head(accept_line);
    // Exactly as long as the limit and without a line break, so this is still incomplete, while
    // one more byte is an error. With an end of head appended, the whole run of letters becomes
    // the status line quoted in the message.
    const std::string almost(max_response_head, 'a');
    const ResponseCase cases[] = {
        {"accepted", good, whole, ""},
        {"frame bytes behind the head are not part of it", good + "\x82\x02hi", good.size(), ""},
        {"empty", "", 0, ""},
        {"head not ended yet", good.substr(0, good.size() - 1), 0, ""},
        {"capitalised name, spaces around the value",
         ok_head("SEC-WEBSOCKET-ACCEPT  :   " + std::string(sample_accept) + "  "), whole, ""},
        {"wrong one then right one", ok_head("Sec-WebSocket-Accept: wrong\r\n" + accept_line), whole, ""},
        {"right one then wrong one", ok_head(accept_line + "\r\nSec-WebSocket-Accept: wrong"), whole, ""},
        {"status code without text", "HTTP/1.1 101\r\n" + accept_line + "\r\n\r\n", 0,
         "ws: bad status: HTTP/1.1 101"},
        {"not switching", "HTTP/1.1 403 Forbidden\r\n" + accept_line + "\r\n\r\n", 0,
         "ws: bad status: HTTP/1.1 403 Forbidden"},
        {"status only", "HTTP/1.1 200 OK\r\n\r\n", 0, "ws: bad status: HTTP/1.1 200 OK"},
        {"bad UTF-8 replaced in the message", "HTTP/1.1 400 \xff\r\n\r\n", 0,
         "ws: bad status: HTTP/1.1 400 \xEF\xBF\xBD"},
        {"no accept header", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 0,
         "ws: bad accept key"},
        {"wrong accept", ok_head("Sec-WebSocket-Accept: " + std::string(sample_key)), 0, "ws: bad accept key"},
        {"value case matters", ok_head("Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO="), 0,
         "ws: bad accept key"},
        {"accept text without a colon", ok_head("Sec-WebSocket-Accept " + std::string(sample_accept)), 0,
         "ws: bad accept key"},
        {"limit reached, not passed", almost, 0, ""},
        {"limit passed without an end", almost + "a", 0, "ws: header too large"},
        {"an end past the limit still counts", almost + "\r\n\r\n", 0, "ws: bad status: " + almost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = parse_upgrade_response(c.response, sample_accept);
        if (!c.error.empty()) {
            ASSERT_FALSE(head.ok());
            EXPECT_EQ(head.error(), Error::invalid_data(c.error));
            continue;
        }
        ASSERT_TRUE(head.ok()) << head.error().text;
        // A plain size states where the head must stop: in the row with frame bytes the response
        // is four bytes longer than the result. The marker whole stands for the response's own
        // length, which the table cannot name for a string built in place.
        EXPECT_EQ(*head, c.head_size == whole ? c.response.size() : c.head_size);
    }
}

}  // namespace
}  // namespace quillon::ws
