#include "uri/plugin_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillon {
namespace {

PluginOption flag(std::string key) { return {std::move(key), std::nullopt}; }
PluginOption pair(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

TEST(PluginOptions, Parses) {
    struct Case {
        const char* text;
        PluginOptions expected;
    };
    const Case cases[] = {
        {"", {"", {}}},
        {"v2ray-plugin", {"v2ray-plugin", {}}},
        {"v2ray-plugin;tls;host=a.example;path=/ws",
         {"v2ray-plugin", {flag("tls"), pair("host", "a.example"), pair("path", "/ws")}}},
        // Empty pieces are no options; an empty value is still a value.
        {"p;;a=;;b", {"p", {pair("a", ""), flag("b")}}},
        // Only the first "=" splits; the rest belongs to the value.
        {"p;path=/a=b=c", {"p", {pair("path", "/a=b=c")}}},
        // A backslash takes the next character as it is, in keys, values and the name.
        {"p;path=/a\\;b;k\\=ey=v\\\\", {"p", {pair("path", "/a;b"), pair("k=ey", "v\\")}}},
        {"na\\;me;x", {"na;me", {flag("x")}}},
        // A lone backslash at the end stays.
        {"p;v=a\\", {"p", {pair("v", "a\\")}}},
        // "=" in the name piece is part of the name.
        {"a=b;c", {"a=b", {flag("c")}}},
        {";tls", {"", {flag("tls")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PluginOptions got = parse_plugin_options(c.text);
        EXPECT_EQ(got.name, c.expected.name);
        EXPECT_EQ(got.options, c.expected.options);
    }
}

TEST(PluginOptions, FindTakesTheFirst) {
    const PluginOptions p = parse_plugin_options("p;mux=0;mux=1;tls");
    ASSERT_NE(p.find("mux"), nullptr);
    EXPECT_EQ(p.find("mux")->value, "0");
    ASSERT_NE(p.find("tls"), nullptr);
    EXPECT_FALSE(p.find("tls")->value);
    EXPECT_EQ(p.find("host"), nullptr);
}

// What the v2ray-plugin's options make of a record; other plugins only leave their name.
TEST(PluginOptions, AppliedToARecord) {
    struct Case {
        const char* text;
        const char* plugin;
        const char* security;
        const char* transport;
        const char* host;
        const char* path;
        bool mux;
    };
    const Case cases[] = {
        {"v2ray-plugin", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;tls;host=h.example", "v2ray-plugin", "tls", "ws", "h.example", "/", true},
        {"v2ray-plugin;mux=0;path=/p", "v2ray-plugin", "none", "ws", "cloudfront.com", "/p", false},
        {"v2ray-plugin;mux=8", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;mux=00", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", false},
        {"v2ray-plugin;mux=off", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;mux=0x", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;mux", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;host=;path=", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;mode=websocket;tls=1", "v2ray-plugin", "tls", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;tls=true", "v2ray-plugin", "tls", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;tls=false", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;tls=0", "v2ray-plugin", "none", "ws", "cloudfront.com", "/", true},
        {"v2ray-plugin;mode=quic", "v2ray-plugin", "none", "quic", "cloudfront.com", "/", true},
        {"obfs-local;obfs=tls;obfs-host=x", "obfs-local", "none", "tcp", "", "", false},
        {"V2RAY-PLUGIN;tls", "V2RAY-PLUGIN", "none", "tcp", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServerConfig s;
        apply_ss_plugin(s, c.text);
        EXPECT_EQ(s.plugin, c.plugin);
        EXPECT_EQ(s.security, c.security);
        EXPECT_EQ(s.transport, c.transport);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.sni, c.host);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.plugin_mux, c.mux);
    }
}

}  // namespace
}  // namespace quillon
