// The pure verdicts of the connectivity probe and the exit-trace parser.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/endpoints.h"
#include "engine/probe.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Compares whole strings, so header order, the CRLF endings and the closing blank line are all
// fixed, along with the path and host constants.
TEST(ProbeRequest, IsExactlyTheRequestTheProbeHostExpects) {
    EXPECT_EQ(plain_get_request(k_probe_path, k_probe_host),
              "GET /generate_204 HTTP/1.1\r\nHost: connectivitycheck.gstatic.com\r\n"
              "User-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain_get_request(k_exit_info_path, k_exit_info_host),
              "GET /cdn-cgi/trace HTTP/1.1\r\nHost: www.cloudflare.com\r\n"
              "User-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
}

// One run of received bytes with the answers of two functions: `head` from classify_probe_head,
// `fallback_accepts` from probe_fallback_accepts.
struct HeadCase {
    const char* name;
    std::string received;
    ProbeHead head;          // before the end of the stream
    bool fallback_accepts;   // at the end of the stream
};
// Test names in CTest show the case name instead of its bytes.
inline void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class ProbeHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ProbeHeadTest, Verdict) {
    const HeadCase& c = GetParam();
    // Both functions are asked about the same bytes even where the first verdict is already final,
    // so the answers may differ: a 302 line ended by CRLF is a success, yet the fallback refuses
    // it.
    EXPECT_EQ(classify_probe_head(c.received), c.head);
    EXPECT_EQ(probe_fallback_accepts(c.received), c.fallback_accepts);
}

// The prefix "HTTP/1.1 204 " has 13 characters, so the text is 13 bytes past
// k_probe_fallback_after and holds no CRLF. A text of exactly that length still gives read_more.
const std::string k_long_204 = "HTTP/1.1 204 " + std::string(k_probe_fallback_after, 'x');
const std::string k_long_302 = "HTTP/1.1 302 " + std::string(k_probe_fallback_after, 'x');

// A first line ended by CRLF is judged at once, and a code on the second line does not rescue a
// 500. Without CRLF the verdict stays read_more until the limit is passed. The fallback takes 204
// but not 301 or 302. The lambda at the end turns `name` into the test name, so names must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeHeadTest,
    ::testing::Values(
        HeadCase{"status_204", "HTTP/1.1 204 No Content\r\n", ProbeHead::success, true},
        HeadCase{"status_302_then_crlf", "HTTP/1.1 302 Found\r\nLocation: /\r\n", ProbeHead::success, false},
        HeadCase{"status_301_http10", "HTTP/1.0 301 Moved\r\n", ProbeHead::success, false},
        HeadCase{"status_404", "HTTP/1.1 404 Not Found\r\n\r\n", ProbeHead::bad_status, false},
        // Only containment counts, so a 200 in the reason text passes.
        HeadCase{"reason_holds_200", "HTTP/1.1 403 Forbidden 200\r\n", ProbeHead::success, true},
        HeadCase{"code_glued_to_version", "HTTP/1.1-204\r\n", ProbeHead::bad_status, false},
        HeadCase{"second_line_has_the_code", "HTTP/1.1 500 Oops\r\nX: 204\r\n", ProbeHead::bad_status, false},
        HeadCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n", ProbeHead::read_more, false},
        HeadCase{"lower_case_http", "http/1.1 204 ok\r\n", ProbeHead::read_more, false},
        HeadCase{"no_crlf_204", "HTTP/1.1 204 No Content", ProbeHead::read_more, true},
        HeadCase{"no_crlf_302", "HTTP/1.1 302 Found", ProbeHead::read_more, false},
        HeadCase{"bare_lf", "HTTP/1.1 204 No Content\nX: y\n", ProbeHead::read_more, true},
        HeadCase{"partial_status_line", "HTTP/1.1 2", ProbeHead::read_more, false},
        HeadCase{"empty", "", ProbeHead::read_more, false},
        // Not valid UTF-8: no first line is read before the end; the fallback replaces
        // the bad byte and finds the code.
        HeadCase{"invalid_utf8", "HTTP/1.1 204 \xff\r\n", ProbeHead::read_more, true},
        HeadCase{"exactly_the_limit_without_crlf", std::string(k_probe_fallback_after, 'a'), ProbeHead::read_more,
                 false},
        HeadCase{"past_the_limit_204", k_long_204, ProbeHead::fallback, true},
        HeadCase{"past_the_limit_302", k_long_302, ProbeHead::fallback, false}),
    [](const ::testing::TestParamInfo<HeadCase>& param_info) { return std::string(param_info.param.name); });

struct TraceCase {
    const char* name;
    std::string response;
    // Holds the address, then the location. nullopt means that no such line was found, which
    // differs from an empty value: "ip=\r\n" expects "".
    ExitInfo expected;
};
inline void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

class ExitTraceTest : public ::testing::TestWithParam<TraceCase> {};

// The parser gets the text as received: some cases include the response head, others only the
// trace lines.
TEST_P(ExitTraceTest, Parse) { EXPECT_EQ(parse_exit_trace(GetParam().response), GetParam().expected); }

// The last line with a key wins, and a key counts only at the very start of a line, so " ip=" and
// "zip=" are ignored. Trimming also removes a no-break space (bytes c2 a0); the literal is split
// after it because D and E would otherwise be read as part of the hex escape. An invalid byte
// becomes U+FFFD, the bytes ef bf bd.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitTraceTest,
    ::testing::Values(
        TraceCase{"crlf_lines_ipv6",
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfl=1\r\nh=www.cloudflare.com\r\n"
                  "ip=2001:db8::7\r\nts=1.2\r\nloc=SE\r\ntls=TLSv1.3\r\n",
                  ExitInfo{"2001:db8::7", "SE"}},
        TraceCase{"no_loc", "ip=198.51.100.7\nvisit_scheme=https\n", ExitInfo{"198.51.100.7", std::nullopt}},
        TraceCase{"no_ip", "loc=NL\n", ExitInfo{std::nullopt, "NL"}},
        TraceCase{"later_overrides_earlier", "ip=1.1.1.1\nloc=AA\nip=2.2.2.2\nloc=BB\n", ExitInfo{"2.2.2.2", "BB"}},
        TraceCase{"value_trimmed", "ip= \t203.0.113.9 \r\nloc=\xc2\xa0" "DE\r\n", ExitInfo{"203.0.113.9", "DE"}},
        TraceCase{"cut_off_after_ip_line", "HTTP/1.1 200 OK\r\n\r\nip=203.0.113.1\r\nlo", ExitInfo{"203.0.113.1", std::nullopt}},
        TraceCase{"prefix_must_start_the_line", " ip=1.2.3.4\nzip=5\nX-ip=6\nlocation=7\n", ExitInfo{}},
        TraceCase{"empty_value", "ip=\r\n", ExitInfo{"", std::nullopt}},
        TraceCase{"invalid_utf8_replaced", "ip=10.0.0.1\xff\n", ExitInfo{"10.0.0.1\xef\xbf\xbd", std::nullopt}}),
    [](const ::testing::TestParamInfo<TraceCase>& param_info) { return std::string(param_info.param.name); });

// Fractions are dropped, not rounded: 1999999us is 1999.999 ms and gives 1999, where rounding
// would give 2000. Likewise 3s + 7ms + 999us is 3007.999 ms and gives 3007, and anything under one
// millisecond, such as 999us, gives 0.
TEST(WholeMilliseconds, Truncates) {
    EXPECT_EQ(whole_milliseconds(0ns), 0u);
    EXPECT_EQ(whole_milliseconds(999us), 0u);
    EXPECT_EQ(whole_milliseconds(1999999us), 1999u);
    EXPECT_EQ(whole_milliseconds(3s + 7ms + 999us), 3007u);
}

}  // namespace
}  // namespace quillon
