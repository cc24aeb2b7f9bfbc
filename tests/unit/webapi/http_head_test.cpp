// The request-head reader, the parsed head, the route table, the response bytes and the
// page rewriting, as pure functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webapi/http_head.h"

namespace quillon {
namespace {

using State = RequestHeadReader::State;

TEST(RequestHeadReader, FindsTheEndWhereverTheReadsSplitIt) {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nBODY";
    // The request is 39 bytes long: a head of 31, the blank line up to 35 and four bytes of body.
    // Steps 1 to 39 therefore split the end mark at each of its places and also deliver all in one
    // read.
    for (std::size_t step = 1; step <= request.size(); ++step) {
        RequestHeadReader reader;
        std::size_t fed = 0;
        while (reader.state() == State::need_more) {
            // Fails the test instead of looping forever when the reader misses the end.
            ASSERT_LT(fed, request.size()) << step;
            reader.append(std::string_view(request).substr(fed, step));
            // Can run past the request, as substr cuts the last piece short. With step 20 it goes
            // 20, 40, which is why the check below takes the smaller of the two lengths.
            fed += step;
        }
        EXPECT_EQ(reader.state(), State::complete) << step;
        // The head comes back without the blank line that ended it.
        EXPECT_EQ(reader.head(), "GET / HTTP/1.1\r\nHost: localhost") << step;
        // Bytes read beyond the end are kept for the body. Step 18 has read 36 bytes and leaves
        // "B"; step 1 stops at 35 and leaves nothing.
        EXPECT_EQ(std::string(reader.rest()), request.substr(35, std::min(fed, request.size()) - 35)) << step;
    }
}

TEST(RequestHeadReader, GivesUpOnlyPastTheLimitWithoutAnEnd) {
    RequestHeadReader reader;
    reader.append(std::string(k_max_request_head, 'a'));
    EXPECT_EQ(reader.state(), State::need_more);  // exactly the limit: one more read is allowed
    reader.append("a");
    EXPECT_EQ(reader.state(), State::too_long);

    RequestHeadReader late_end;  // the end arrives in the read that crosses the limit
    late_end.append(std::string(k_max_request_head - 2, 'a'));
    EXPECT_EQ(late_end.state(), State::need_more);
    // Takes the total to 102 bytes over the limit. The end is looked for before the length is
    // judged, so the head still counts as complete.
    late_end.append("\r\n\r\n" + std::string(100, 'b'));
    EXPECT_EQ(late_end.state(), State::complete);
    EXPECT_EQ(late_end.rest().size(), 100u);
}

// One field can hold several header lines, joined by CRLF, to show which of two Host lines
// decides.
struct HostCase {
    const char* header_lines;
    bool ok;
};

TEST(ParseRequestHead, HostMustNameLoopbackAndTheLastHostLineDecides) {
    const std::vector<HostCase> cases{
        {"Host: 127.0.0.1", true},
        {"Host: 127.0.0.1:8080", true},
        {"Host: localhost", true},
        {"Host: localhost:1", true},
        {"HOST: localhost", true},
        {"host:\t 127.0.0.1  ", true},
        {"Host: LOCALHOST", false},  // the value is matched exactly
        {"Host: localhost.evil.example", false},
        {"Host: attacker.example:8080", false},  // a rebinding name
        {"Host: 127.0.0.1.nip.io", false},
        {"Host: 127.0.0.1:", false},
        {"Host: 127.0.0.1:80a", false},
        {"Host: [::1]:80", false},
        {"Host:", false},
        {"X-Host: localhost", false},
        {"Host localhost", false},  // no colon: skipped
        {"", false},
        {"Host: evil.example\r\nHost: localhost", true},
        {"Host: localhost\r\nHost: evil.example", false},
    };
    for (const auto& c : cases) {
        // The head is passed without a closing blank line, in the form the reader's head() returns
        // it.
        const RequestHead head = parse_request_head(std::string("GET / HTTP/1.1\r\n") + c.header_lines);
        EXPECT_EQ(head.host_ok, c.ok) << c.header_lines;
    }
    // The request line is not a header line, even when it has a colon.
    EXPECT_FALSE(parse_request_head("Host: localhost").host_ok);
}

TEST(ParseRequestHead, RequestLineTargetAndQuery) {
    // The first "?" parts path and query, while the target keeps both.
    RequestHead head = parse_request_head("POST /api/connect?x=1&k=abc HTTP/1.1\nHost: localhost");
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/api/connect?x=1&k=abc");
    EXPECT_EQ(head.path, "/api/connect");
    EXPECT_EQ(head.query, "x=1&k=abc");
    EXPECT_TRUE(head.host_ok);  // LF alone ends a line too

    head = parse_request_head("GET\u2003/a?b?c");  // Unicode white space separates words
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.path, "/a");
    EXPECT_EQ(head.query, "b?c");

    head = parse_request_head("GET");
    // A missing target gives empty strings, not an error, and so matches no route later.
    EXPECT_EQ(head.target, "");
    EXPECT_EQ(head.path, "");

    // Each stray byte is replaced on its own, and the rest of the word is kept.
    head = parse_request_head("G\xff /\xfe");  // invalid UTF-8 becomes U+FFFD
    EXPECT_EQ(head.method, "G\uFFFD");
    EXPECT_EQ(head.path, "/\uFFFD");
}

TEST(ParseRequestHead, ContentLengthFirstLineWinsBadValuesGiveZeroAndTheCapHolds) {
    // A value that is no plain number gives 0, which means no body, and the request is not
    // refused. A number that cannot be held also gives 0, while one just above the limit is cut
    // down to the limit.
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"Content-Length: 10", 10},
        {"content-length:7\r\nContent-Length: 9", 7},
        {"CONTENT-LENGTH:   12  ", 12},
        {"Content-Length: 12a", 0},
        {"Content-Length: -1", 0},
        {"Content-Length: ", 0},
        {"Content-Length: 99999999999999999999999", 0},
        {"Content-Length: 1048577", k_max_request_body},
        {"Content-Length : 5", 0},  // the line must begin with "content-length:"
        {"X: 1", 0},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(parse_request_head("POST /api/log HTTP/1.1\r\n" + line).content_length, expected) << line;
    }
}

TEST(QueryToken, LastKPieceDecidesWithoutDecoding) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    // The text is compared as it stands: "%30" would decode to the token's first "0", yet it is
    // refused. An empty last "k=" also overrides a good one before it.
    const std::vector<std::pair<std::string, bool>> cases{
        {"k=" + token, true},
        {"x=1&k=" + token, true},
        {"k=" + token + "&x=1", true},
        {"k=wrong&k=" + token, true},
        {"k=" + token + "&k=wrong", false},
        {"k=" + token + "&k=", false},
        {"", false},
        {"x=1", false},
        {"k=%30123456789abcdef0123456789abcdef", false},
        {"k=0123456789ABCDEF0123456789ABCDEF", false},
        {"k=" + token + "0", false},
        {"k=" + token.substr(1), false},
        {"K=" + token, false},
        {"kk=" + token, false},
    };
    for (const auto& [query, ok] : cases) EXPECT_EQ(query_token_matches(query, token), ok) << query;
}

TEST(RouteRequest, ExactCaseSensitivePathsByMethod) {
    // `action` is what follows "/api/" in a POST and stays empty for the other kinds.
    struct Case {
        const char* method;
        const char* path;
        RouteKind kind;
        const char* action;
    };
    // Whether an action exists is not decided here: any name after "/api/" is routed, even an
    // empty one or "events". GET reaches only the fixed paths, so no action can be started by
    // following a link.
    const std::vector<Case> cases{
        {"GET", "/", RouteKind::page, ""},
        {"GET", "/index.html", RouteKind::page, ""},
        {"GET", "/INDEX.HTML", RouteKind::not_found, ""},
        {"GET", "/app.js", RouteKind::app_js, ""},
        {"GET", "/i18n.js", RouteKind::i18n_js, ""},
        {"GET", "/favicon.ico", RouteKind::favicon, ""},
        {"GET", "/api/events", RouteKind::events, ""},
        {"GET", "/api/getState", RouteKind::not_found, ""},
        {"PUT", "/api/getState", RouteKind::not_found, ""},
        {"get", "/", RouteKind::not_found, ""},
        {"HEAD", "/", RouteKind::not_found, ""},
        {"POST", "/api/log", RouteKind::log, ""},
        {"POST", "/api/getState", RouteKind::action, "getState"},
        {"POST", "/api/", RouteKind::action, ""},
        {"POST", "/api/events", RouteKind::action, "events"},
        {"POST", "/api", RouteKind::not_found, ""},
        {"POST", "/", RouteKind::not_found, ""},
    };
    for (const auto& c : cases) {
        const Route route = route_request(c.method, c.path);
        EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(route.action, c.action) << c.method << " " << c.path;
    }
    // The exemption holds for this one method and path together; a POST or a trailing slash loses
    // it.
    EXPECT_FALSE(route_needs_token("GET", "/favicon.ico"));
    EXPECT_TRUE(route_needs_token("POST", "/favicon.ico"));
    EXPECT_TRUE(route_needs_token("GET", "/favicon.ico/"));
}

TEST(BuildResponse, OneBufferInTheFixedHeaderOrder) {
    // The length is counted from the body: {"error":"bad host"} has 20 bytes.
    EXPECT_EQ(build_response(HttpStatus::forbidden, k_type_json, k_bad_host_body),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"bad host\"}");
    // An empty body still gets its length line, so a client knows that nothing follows.
    EXPECT_EQ(build_response(HttpStatus::ok, k_type_png, ""),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(build_response(HttpStatus::not_found, k_type_json, "").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(RewritePage, BothScriptsCarryTheTokenAndNothingElseChanges) {
    // The search is for the text src="app.js" in double quotes and not for script tags. The one
    // inside the paragraph is therefore rewritten too, while "/app.js" and the single-quoted form
    // stay as they are.
    const std::string page =
        "<p>src=\"app.js\" </p><script src=\"i18n.js\"></script><script src=\"app.js\"></script>"
        "<script src=\"/app.js\"></script><script src='app.js'></script>";
    EXPECT_EQ(rewrite_page(page, "t0k"),
              "<p>src=\"app.js?k=t0k\" </p><script src=\"i18n.js?k=t0k\"></script><script src=\"app.js?k=t0k\"></script>"
              "<script src=\"/app.js\"></script><script src='app.js'></script>");
}

}  // namespace
}  // namespace quillon
