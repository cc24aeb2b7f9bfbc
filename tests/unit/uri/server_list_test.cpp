#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "server_config_printer.h"
#include "uri/share_link.h"

namespace quillon {
namespace {

// Names chosen so that the encoded list holds "+" and "/" (and so differs per alphabet).
constexpr std::string_view k_vless = "vless://u@v.example:443?type=ws&security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Berlin";
constexpr std::string_view k_trojan = "trojan://pw@t.example:443#tr>>>~~~";
constexpr std::string_view k_ss = "ss://YWVzLTI1Ni1nY206c2VjcmV0@s.example:8388#ss??";

// The helper returns a value, so it uses EXPECT_TRUE; ASSERT_TRUE compiles only in a void
// function. A link that does not parse is reported and left out, so an empty optional is not
// dereferenced.
std::vector<ServerConfig> expected_records() {
    std::vector<ServerConfig> out;
    for (const auto link : {k_vless, k_trojan, k_ss}) {
        auto cfg = parse_share_link(link);
        EXPECT_TRUE(cfg.has_value()) << link;
        if (cfg) out.push_back(*cfg);
    }
    return out;
}

// Takes literals, constants and temporary strings alike. Views of temporaries stay valid because
// those live until the end of the full expression that calls join.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto p : parts) out.append(p);
    return out;
}

TEST(ParseServerList, EveryFormOfTheSameListGivesTheSameRecords) {
    const std::string plain = join({k_vless, "\n", k_trojan, "\n", k_ss, "\n"});
    // Guards the input: if both alphabets encoded the list alike, the URL-safe rows would only
    // repeat the standard ones.
    ASSERT_NE(encode_base64(plain, false, true), encode_base64(plain, true, true));
    ASSERT_NE(plain.size() % 3, 0u);  // so that padding variants differ

    const struct {
        const char* label;
        // Owns its text, because rows are built from temporary strings that a view would outlive.
        std::string text;
    } cases[] = {
        {"plain", plain},
        {"plain without final newline", join({k_vless, "\n", k_trojan, "\n", k_ss})},
        {"crlf", join({k_vless, "\r\n", k_trojan, "\r\n", k_ss, "\r\n"})},
        {"comments, blanks and junk",
         join({"# comment vless://x@y:1\n", "// vless://x@y:2\n", "\n", "  \t \n", "  ", k_vless, "  \r\n",
               "hello world\n", "vmess://abc\n", "vless://no-port@h\n", k_trojan, "\n", "not base64 !\n",
               "\xFF\xFE\n", k_ss})},
        {"base64 standard padded", encode_base64(plain, false, true)},
        {"base64 standard unpadded", encode_base64(plain, false, false)},
        {"base64 url-safe padded", encode_base64(plain, true, true)},
        {"base64 url-safe unpadded", encode_base64(plain, true, false)},
        {"base64 with outer white space", join({"\r\n  ", encode_base64(plain, false, true), "\n\n"})},
        {"base64 crlf list", encode_base64(join({k_vless, "\r\n", k_trojan, "\r\n", k_ss}), false, true)},
        {"base64 per line",
         join({encode_base64(join({k_vless, "\n", k_trojan}), false, true), "\n",
               encode_base64(k_ss, true, false), "\n"})},
        {"plain after a byte-order mark", join({"\xEF\xBB\xBF", plain})},
        {"base64 after a byte-order mark", join({"\xEF\xBB\xBF", encode_base64(plain, false, true)})},
        {"plain and base64 lines mixed",
         join({k_vless, "\n", "# note\n", encode_base64(join({k_trojan, "\r\n", k_ss}), true, true), "\n"})},
    };
    const auto want = expected_records();
    for (const auto& c : cases) {
        EXPECT_EQ(parse_server_list(c.text), want) << c.label << ":\n" << c.text;
    }
}

TEST(ParseServerList, OtherTexts) {
    // The two links differ only in port, which is enough to show order. value() throws on a
    // rejected link, which fails the test before the table is built.
    const auto one = parse_share_link("vless://u@h.example:1").value();
    const auto two = parse_share_link("vless://u@h.example:2").value();
    const struct {
        const char* label;
        std::string text;
        std::vector<ServerConfig> want;
    } cases[] = {
        {"empty", "", {}},
        {"white space", " \n\r\n\t", {}},
        {"only padding", "====", {}},
        {"only comments", "# a\n// b\n#vless://u@h.example:1\n", {}},
        {"duplicates kept in order", "vless://u@h.example:2\nvless://u@h.example:1\nvless://u@h.example:2",
         {two, one, two}},
        {"bad line does not stop the rest", "vless://u@h.example:99999\nvless://u@h.example:1", {one}},
        {"decoded line split again",
         join({"vless://u@h.example:1\n",
               encode_base64("  vless://u@h.example:2 \r\n\r\nvless://u@h.example:1", false, true)}),
         {one, two, one}},
        {"decoded text that is not UTF-8 is skipped", encode_base64("vless://u@h.example:1#\xFF", false, true), {}},
        {"whole text not base64 but a line is", join({"!!!\n", encode_base64("vless://u@h.example:1", true, false)}),
         {one}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_server_list(c.text), c.want) << c.label;
    }
}

}  // namespace
}  // namespace quillon
