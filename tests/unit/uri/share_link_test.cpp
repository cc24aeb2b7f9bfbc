#include "uri/share_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

#include "core/text.h"
#include "server_config_printer.h"

namespace quillon {
namespace {

struct LinkCase {
    // Becomes part of the test name, so GoogleTest accepts only ASCII letters, digits and
    // underscores, and it must be unique within its table. Labels may repeat across tables, as
    // no_at does, because each table has its own prefix.
    const char* label;
    std::string_view link;
    // Fields left out of a row take their defaults, so a vless row without .security expects
    // "none" and one without .transport expects "tcp". The designators must follow the declaration
    // order of ServerConfig, or the table does not compile.
    std::optional<ServerConfig> want;  // nothing: the link is rejected
};

// Keeps the registered test names short: the link, not the bytes of the record.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.link; }

// Replaces GoogleTest's default numbering by the label, so a failure reads
// Vless/ShareLink.Parses/no_at and keeps its name when rows are inserted above it.
std::string case_name(const testing::TestParamInfo<LinkCase>& info) { return info.param.label; }

class ShareLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ShareLink, Parses) {
    // Both sides are optionals, so one comparison covers acceptance and content. A link that is
    // rejected when it should parse fails here without an empty optional being dereferenced.
    EXPECT_EQ(parse_share_link(GetParam().link), GetParam().want) << GetParam().link;
}

const LinkCase k_common[] = {
    {"no_scheme_separator", "example.com:443", std::nullopt},
    {"unknown_scheme", "socks://u@h.example:443", std::nullopt},
    {"empty_scheme", "://u@h.example:443", std::nullopt},
    {"empty", "", std::nullopt},
    {"capital_scheme", "VLESS://u@h.example:1",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 1}},
    {"surrounding_white_space", " \t\xC2\xA0trojan://pw@h.example:443#x\r\n",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "x", .credential = "pw",
                  .security = "tls", .port = 443}},
    {"byte_order_mark", "\xEF\xBB\xBFtrojan://pw@h.example:443#x",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "x", .credential = "pw",
                  .security = "tls", .port = 443}},
    {"byte_order_marks_among_white_space", " \xEF\xBB\xBF\xEF\xBB\xBF\ttrojan://pw@h.example:443#x",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "x", .credential = "pw",
                  .security = "tls", .port = 443}},
    {"byte_order_mark_alone", "\xEF\xBB\xBF", std::nullopt},
    {"flag_and_city_fragment", "trojan://pw@h.example:443#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt",
                  .credential = "pw", .security = "tls", .cc = "DE", .port = 443}},
    {"one_long_word_fragment", "trojan://pw@h.example:443#Germany",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "Germany", .credential = "pw",
                  .security = "tls", .port = 443}},
    {"empty_fragment_takes_address", "trojan://pw@de.example:443#",
     ServerConfig{.protocol = "trojan", .address = "de.example", .name = "de.example", .credential = "pw",
                  .security = "tls", .cc = "DE", .port = 443}},
    {"fragment_keeps_question_mark", "trojan://pw@h.example:443#a?b=c&d",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "a?b=c&d", .credential = "pw",
                  .security = "tls", .port = 443}},
    // Host and port.
    {"ipv6_literal", "vless://u@[2001:db8::1]:8443#v6",
     ServerConfig{.protocol = "vless", .address = "2001:db8::1", .name = "v6", .credential = "u", .port = 8443}},
    {"ipv6_extra_colons_skipped", "vless://u@[::1]::8443",
     ServerConfig{.protocol = "vless", .address = "::1", .name = "::1", .credential = "u", .port = 8443}},
    {"ipv6_without_colon", "vless://u@[::1]8443",
     ServerConfig{.protocol = "vless", .address = "::1", .name = "::1", .credential = "u", .port = 8443}},
    // An empty name would resolve to this machine.
    {"empty_brackets", "vless://u@[]:1#e", std::nullopt},
    {"blank_brackets", "trojan://pw@[ ]:443", std::nullopt},
    {"empty_brackets_in_base64_ss", "ss://YWVzLTI1Ni1nY206c2VjcmV0QFtdOjgzODg=",  // aes-256-gcm:secret@[]:8388
     std::nullopt},
    {"ipv6_without_port", "vless://u@[::1]", std::nullopt},
    {"ipv6_unclosed", "vless://u@[::1:443", std::nullopt},
    {"unbracketed_ipv6_splits_at_last_colon", "vless://u@::1:443",
     ServerConfig{.protocol = "vless", .address = "::1", .name = "::1", .credential = "u", .port = 443}},
    {"port_zero", "vless://u@h.example:0",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u"}},
    {"port_max", "vless://u@h.example:65535",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 65535}},
    {"port_leading_zeros", "vless://u@h.example:00443",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 443}},
    {"port_65536", "vless://u@h.example:65536", std::nullopt},
    {"port_huge", "vless://u@h.example:99999999999999999999999", std::nullopt},
    {"port_empty", "vless://u@h.example:", std::nullopt},
    {"port_missing", "vless://u@h.example", std::nullopt},
    {"port_signed", "vless://u@h.example:+443", std::nullopt},
    {"port_with_text", "vless://u@h.example:443 x", std::nullopt},
    {"host_empty", "vless://u@:443", std::nullopt},
};

const LinkCase k_vless[] = {
    {"full", "vless://0f1e2d3c-aaaa-bbbb-cccc-000000000001@edge.example:443?encryption=none&security=tls"
             "&sni=sni.example&type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048&flow=xtls-rprx-vision"
             "&allowInsecure=1#us-west%203",
     ServerConfig{.protocol = "vless", .address = "edge.example", .name = "us-west 3",
                  .credential = "0f1e2d3c-aaaa-bbbb-cccc-000000000001", .security = "tls",
                  .sni = "sni.example", .flow = "xtls-rprx-vision", .transport = "ws", .path = "/ws?ed=2048",
                  .host = "cdn.example", .cc = "US", .port = 443, .allow_insecure = true}},
    {"no_at", "vless://h.example:443", std::nullopt},
    {"credential_decoded_and_unchecked", "vless://not%20a%20uuid@h.example:1",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example",
                  .credential = "not a uuid", .port = 1}},
    {"last_at_splits", "vless://a@b@h.example:1",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "a@b",
                  .port = 1}},
    {"empty_security_and_sni_fall_back", "vless://u@h.example:1?security=&sni=&host=h2",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .sni = "h2", .host = "h2", .port = 1}},
    {"peer_not_consulted", "vless://u@h.example:1?security=reality&peer=p",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .security = "reality", .port = 1}},
    {"allow_insecure_true", "vless://u@h.example:1?allowInsecure=true",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 1, .allow_insecure = true}},
    {"allow_insecure_capital_true", "vless://u@h.example:1?allowInsecure=True",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 1}},
    {"allow_insecure_key_is_case_sensitive", "vless://u@h.example:1?allowinsecure=1",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .port = 1}},
    {"ws_path_after_port_slash", "vless://u@h.example:443/?type=ws",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .transport = "ws", .path = "/", .port = 443}},
    {"ws_path_after_port", "vless://u@h.example:443/ray?type=ws",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .transport = "ws", .path = "/ray", .port = 443}},
    {"ws_path_parameter_wins", "vless://u@h.example:443/ray?type=ws&path=%2Fp",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .transport = "ws", .path = "/p", .port = 443}},
    {"path_after_port_ignored_without_ws", "vless://u@h.example:443/ray?type=grpc",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .transport = "grpc", .port = 443}},
    // Query syntax.
    {"query_pieces", "vless://u@h.example:1?&&type=ws&&type=grpc&%73ni=s+1&SNI=x&flow&=v#n",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "n", .credential = "u", .sni = "s 1",
                  .transport = "ws", .port = 1}},
    {"value_keeps_later_equals", "vless://u@h.example:1?path=/a=b",
     ServerConfig{.protocol = "vless", .address = "h.example", .name = "h.example", .credential = "u",
                  .path = "/a=b", .port = 1}},
};

// Unlike vless, security starts as tls, which security=none turns off, and a slash after the port
// rejects the link even when a query follows. The server name falls back from an empty sni to
// peer, so sni=&peer=b gives b, while peer=b&sni=a gives a although peer comes first. It does not
// fall back to host: with type=ws&host=cdn.example the host field is set and sni stays empty. A
// flow parameter is dropped, so flow=f leaves that field empty.
const LinkCase k_trojan[] = {
    {"defaults", "trojan://p%40x@h.example:443",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "h.example", .credential = "p@x",
                  .security = "tls", .port = 443}},
    {"slash_after_port", "trojan://pw@h.example:443/", std::nullopt},
    {"slash_after_port_with_query", "trojan://pw@h.example:443/?sni=s", std::nullopt},
    {"no_at", "trojan://h.example:443", std::nullopt},
    {"peer_when_sni_empty", "trojan://pw@h.example:443?sni=&peer=b",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "h.example", .credential = "pw",
                  .security = "tls", .sni = "b", .port = 443}},
    {"sni_before_peer", "trojan://pw@h.example:443?peer=b&sni=a",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "h.example", .credential = "pw",
                  .security = "tls", .sni = "a", .port = 443}},
    {"ws_host_not_server_name", "trojan://pw@h.example:443?type=ws&host=cdn.example&path=%2Ft&flow=f",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "h.example", .credential = "pw",
                  .security = "tls", .transport = "ws", .path = "/t", .host = "cdn.example", .port = 443}},
    {"security_none_and_insecure", "trojan://pw@h.example:80?security=none&allowInsecure=1",
     ServerConfig{.protocol = "trojan", .address = "h.example", .name = "h.example", .credential = "pw",
                  .port = 80, .allow_insecure = true}},
};

const LinkCase k_ss[] = {
    {"base64_user_info", "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.4:8388#Tokyo%20jp",  // aes-256-gcm:secret
     ServerConfig{.protocol = "ss", .address = "198.51.100.4", .name = "Tokyo jp", .method = "aes-256-gcm",
                  .password = "secret", .cc = "JP", .port = 8388}},
    {"url_safe_user_info", "ss://YWVzLTI1Ni1nY206cD93L3g-@h.example:1",  // aes-256-gcm:p?w/x>
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "p?w/x>", .port = 1}},
    {"plain_user_info", "ss://aes-128-gcm:p%40ss@h.example:8388",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-128-gcm",
                  .password = "p@ss", .port = 8388}},
    {"password_with_colon", "ss://aes-128-gcm:a:b@h.example:1",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-128-gcm",
                  .password = "a:b", .port = 1}},
    {"base64_method_plain_password", "ss://YWVzLTI1Ni1nY20:pw@h.example:1",  // aes-256-gcm
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "pw", .port = 1}},
    {"base64_method_without_dash_kept_as_written", "ss://Y2hhY2hhMjA:pw@h.example:1", std::nullopt},  // chacha20
    {"method_in_base64_alphabet", "ss://2022-blake3-aes-128-gcm:pw@h.example:1",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example",
                  .method = "2022-blake3-aes-128-gcm", .password = "pw", .port = 1}},
    {"whole_authority_base64",  // chacha20-ietf-poly1305:pw@198.51.100.4:8388
     "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0AxOTguNTEuMTAwLjQ6ODM4OA==#x",
     ServerConfig{.protocol = "ss", .address = "198.51.100.4", .name = "x", .method = "chacha20-ietf-poly1305",
                  .password = "pw", .port = 8388}},
    {"plain_password_keeps_escaped_equals", "ss://aes-256-gcm:c2VjcmV0%3D@h:8388",
     ServerConfig{.protocol = "ss", .address = "h", .name = "h", .method = "aes-256-gcm",
                  .password = "c2VjcmV0=", .port = 8388}},
    {"plain_password_keeps_two_escaped_equals", "ss://aes-128-gcm:pw%3d%3D@h:1",
     ServerConfig{.protocol = "ss", .address = "h", .name = "h", .method = "aes-128-gcm", .password = "pw==",
                  .port = 1}},
    {"escaped_padding", "ss://YWVzLTI1Ni1nY206cEBzcw%3D%3D@h.example:8388",  // aes-256-gcm:p@ss
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "p@ss", .port = 8388}},
    {"escaped_padding_lower_case", "ss://YWVzLTI1Ni1nY206c2VjcmV0%3d@h.example:1",  // aes-256-gcm:secret
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "secret", .port = 1}},
    {"password_with_at_in_base64_user_info", "ss://YWVzLTI1Ni1nY206cEBzcw==@h.example:8388",  // aes-256-gcm:p@ss
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "p@ss", .port = 8388}},
    {"user_info_carries_host", "ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjE6ODM4OA==@ignored.example:1",
     // aes-256-gcm:pw@10.0.0.1:8388
     ServerConfig{.protocol = "ss", .address = "10.0.0.1", .name = "10.0.0.1", .method = "aes-256-gcm",
                  .password = "pw", .port = 8388}},
    {"base64_password_not_percent_decoded", "ss://YWVzLTEyOC1nY206YSUyMGI@h.example:1",  // aes-128-gcm:a%20b
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-128-gcm",
                  .password = "a%20b", .port = 1}},
    {"query_ignored_but_the_plugin", "ss://YWVzLTI1Ni1nY206c2VjcmV0@h.example:1?security=tls&type=ws&sni=s&plugin=x",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "secret", .plugin = "x", .port = 1}},
    {"v2ray_plugin_with_its_clients_defaults", "ss://YWVzLTI1Ni1nY206c2VjcmV0@h.example:80/?plugin=v2ray-plugin",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .sni = "cloudfront.com",
                  .transport = "ws", .path = "/", .host = "cloudfront.com", .method = "aes-256-gcm",
                  .password = "secret", .plugin = "v2ray-plugin", .plugin_mux = true, .port = 80}},
    {"v2ray_plugin_options_percent_encoded",
     "ss://YWVzLTI1Ni1nY206c2VjcmV0@h.example:443/"
     "?plugin=v2ray-plugin%3Btls%3Bhost%3Dcdn.example%3Bpath%3D%2Fws%3Fed%3D2048%3Bmux%3D0#n",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "n", .security = "tls", .sni = "cdn.example",
                  .transport = "ws", .path = "/ws?ed=2048", .host = "cdn.example", .method = "aes-256-gcm",
                  .password = "secret", .plugin = "v2ray-plugin", .plugin_mux = false, .port = 443}},
    {"v2ray_plugin_quic_mode_and_escaped_semicolon",
     "ss://aes-128-gcm:pw@h.example:1?plugin=v2ray-plugin%3Bmode%3Dquic%3Bmux%3D4%3Bpath%3D%2Fa%5C%3Bb",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .sni = "cloudfront.com",
                  .transport = "quic", .path = "/a;b", .host = "cloudfront.com", .method = "aes-128-gcm",
                  .password = "pw", .plugin = "v2ray-plugin", .plugin_mux = true, .port = 1}},
    {"other_plugin_named_only", "ss://aes-128-gcm:pw@h.example:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dx",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-128-gcm",
                  .password = "pw", .plugin = "obfs-local", .port = 1}},
    {"slash_before_query", "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.7:8388/?outline=1#key",
     ServerConfig{.protocol = "ss", .address = "198.51.100.7", .name = "key", .method = "aes-256-gcm",
                  .password = "secret", .port = 8388}},
    {"slash_after_ipv6_port", "ss://aes-128-gcm:pw@[2001:db8::1]:8388/",
     ServerConfig{.protocol = "ss", .address = "2001:db8::1", .name = "2001:db8::1", .method = "aes-128-gcm",
                  .password = "pw", .port = 8388}},
    {"chacha_user_info", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==@h.example:1",  // chacha20-ietf-poly1305:pw
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "chacha20-ietf-poly1305",
                  .password = "pw", .port = 1}},
    {"any_aes_method_passes_the_parser", "ss://aes-128-cfb:pw@h.example:1",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-128-cfb",
                  .password = "pw", .port = 1}},
    {"rc4_rejected", "ss://cmM0LW1kNTpwdw==@h.example:1", std::nullopt},  // rc4-md5:pw
    {"plain_unknown_method_rejected", "ss://rc4-md5:pw@h.example:1", std::nullopt},
    {"user_info_without_password", "ss://YWVzLTI1Ni1nY20=@h.example:1", std::nullopt},  // aes-256-gcm
    {"user_info_not_base64", "ss://!!@h.example:1", std::nullopt},
    {"authority_not_base64", "ss://!!!", std::nullopt},
    {"path_after_port", "ss://YWVzLTI1Ni1nY206c2VjcmV0@h.example:8388/?plugin=x",
     ServerConfig{.protocol = "ss", .address = "h.example", .name = "h.example", .method = "aes-256-gcm",
                  .password = "secret", .plugin = "x", .port = 8388}},
};

// Each row becomes its own test, such as Common/ShareLink.Parses/port_max. A further table needs
// its own line here: the suite already counts as instantiated, so GoogleTest would not report the
// omission and the rows would never run.
INSTANTIATE_TEST_SUITE_P(Common, ShareLink, testing::ValuesIn(k_common), case_name);
INSTANTIATE_TEST_SUITE_P(Vless, ShareLink, testing::ValuesIn(k_vless), case_name);
INSTANTIATE_TEST_SUITE_P(Trojan, ShareLink, testing::ValuesIn(k_trojan), case_name);
INSTANTIATE_TEST_SUITE_P(Shadowsocks, ShareLink, testing::ValuesIn(k_ss), case_name);

TEST(VmessLink, Table) {
    const ServerConfig tls_ws{.protocol = "vmess", .address = "v.example", .name = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Tokyo",
                              .credential = "b831381d-6324-4d53-ad4f-8cda48b30811", .security = "tls",
                              .sni = "sni.example", .transport = "ws", .path = "/vm?ed=2048", .host = "cdn.example",
                              .method = "chacha20-poly1305", .cc = "JP", .port = 443};
    const struct {
        const char* label;
        std::string json;
        std::optional<ServerConfig> want;
        bool url_safe = false;
    } cases[] = {
        {"every field, numbers as strings",
         R"({"v":"2","ps":"\ud83c\uddef\ud83c\uddf5 Tokyo","add":"v.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws","type":"none","host":"cdn.example","path":"/vm?ed=2048","tls":"tls","sni":"sni.example","scy":"chacha20-poly1305"})",
         tls_ws},
        {"numbers as numbers, white space, url-safe alphabet",
         " { \"v\" : 2 , \"ps\":\"\\ud83c\\uddef\\ud83c\\uddf5 Tokyo\", \"add\":\"v.example\",\"port\":443,\"id\":\"b831381d-6324-4d53-ad4f-8cda48b30811\",\"aid\":0,\"net\":\"ws\",\"host\":\"cdn.example\",\"path\":\"/vm?ed=2048\",\"tls\":\"tls\",\"sni\":\"sni.example\",\"scy\":\"chacha20-poly1305\"}\n",
         tls_ws, true},
        {"minimal: tcp, no tls, auto security, name from the address",
         R"({"add":"1.2.3.4","port":"8080","id":"u"})",
         ServerConfig{.protocol = "vmess", .address = "1.2.3.4", .name = "1.2.3.4", .credential = "u", .method = "auto",
                      .port = 8080}},
        {"no sni: the host is the server name",
         R"({"add":"h","port":1,"id":"u","tls":"tls","host":"cdn","net":"ws","scy":"none","allowInsecure":true})",
         ServerConfig{.protocol = "vmess", .address = "h", .name = "h", .credential = "u", .security = "tls", .sni = "cdn",
                      .transport = "ws", .host = "cdn", .method = "none", .port = 1, .allow_insecure = true}},
        {"legacy alterId is kept, for the refresh to leave out",
         R"({"add":"h","port":1,"id":"u","aid":"64"})",
         ServerConfig{.protocol = "vmess", .address = "h", .name = "h", .credential = "u", .method = "auto", .port = 1,
                      .alter_id = 64}},
        {"tcp with the http disguise is a transport of its own",
         R"({"add":"h","port":1,"id":"u","net":"tcp","type":"http"})",
         ServerConfig{.protocol = "vmess", .address = "h", .name = "h", .credential = "u", .transport = "http",
                      .method = "auto", .port = 1}},
        {"bracketed IPv6 address", R"({"add":"[2001:db8::1]","port":1,"id":"u"})",
         ServerConfig{.protocol = "vmess", .address = "2001:db8::1", .name = "2001:db8::1", .credential = "u",
                      .method = "auto", .port = 1}},
        {"null values read as absent", R"({"add":"h","port":1,"id":"u","net":null,"tls":null,"ps":null})",
         ServerConfig{.protocol = "vmess", .address = "h", .name = "h", .credential = "u", .method = "auto", .port = 1}},
        {"empty address", R"({"add":"","port":1,"id":"u"})", std::nullopt},
        {"no port", R"({"add":"h","id":"u"})", std::nullopt},
        {"port above 65535", R"({"add":"h","port":"65536","id":"u"})", std::nullopt},
        {"alterId not a number", R"({"add":"h","port":1,"id":"u","aid":"x"})", std::nullopt},
        {"alterId above 32 bits", R"({"add":"h","port":1,"id":"u","aid":"4294967296"})", std::nullopt},
        {"nested object", R"({"add":"h","port":1,"id":"u","x":{"a":1}})", std::nullopt},
        {"array", R"({"add":"h","port":1,"id":"u","x":[1]})", std::nullopt},
        {"trailing garbage", R"({"add":"h","port":1,"id":"u"}x)", std::nullopt},
        {"unterminated string", R"({"add":"h","port":1,"id":"u)", std::nullopt},
        {"not an object", R"(["h",1])", std::nullopt},
        {"bad escape", R"({"add":"h\q","port":1,"id":"u"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parse_share_link("vmess://" + encode_base64(c.json, c.url_safe)), c.want) << c.json;
    }
    // A lone surrogate is no character; the rest of the name stays.
    const auto lone = parse_share_link("vmess://" + encode_base64(R"({"add":"h","port":1,"id":"u","ps":"a\ud800b"})"));
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->name, "a\xEF\xBF\xBD" "b");
    // Not base64 of JSON at all.
    EXPECT_EQ(parse_share_link("vmess://u@h.example:443"), std::nullopt);
    // In a list, next to the other kinds.
    const std::string list = "vmess://" + encode_base64(R"({"add":"h","port":1,"id":"u"})") + "\ntrojan://pw@h:2\n";
    ASSERT_EQ(parse_server_list(encode_base64(list)).size(), 2u);
}

TEST(ServerConfig, Defaults) {
    const ServerConfig s;
    EXPECT_EQ(s, (ServerConfig{.protocol = "", .address = "", .name = "", .credential = "", .security = "none",
                               .sni = "", .flow = "", .transport = "tcp", .path = "", .host = "", .method = "",
                               .password = "", .cc = "", .port = 0, .alter_id = 0, .allow_insecure = false}));
}

// The key is protocol, address, port and name joined by bars. Nothing is escaped, but the name
// comes last, so a bar in it falls after the three separators, as in vless|2001:db8::1|0|a|b. An
// empty name leaves the final bar standing.
TEST(ServerKey, Table) {
    const struct {
        ServerConfig server;
        std::string_view key;
    } cases[] = {
        {{.protocol = "trojan", .address = "203.0.113.7", .name = "My server", .port = 443},
         "trojan|203.0.113.7|443|My server"},
        {{.protocol = "vless", .address = "2001:db8::1", .name = "a|b", .port = 0}, "vless|2001:db8::1|0|a|b"},
        {{.protocol = "ss", .address = "h", .name = "", .port = 65535}, "ss|h|65535|"},
    };
    // Rows need no label, since a failing comparison prints both keys and the expected one
    // identifies the row.
    for (const auto& c : cases) EXPECT_EQ(server_key(c.server), c.key);
}

}  // namespace
}  // namespace quillon
