#include "uri/plugin_options.h"

#include <charconv>
#include <system_error>
#include <utility>

namespace quillon {
namespace {

// The v2ray-plugin client's defaults.
constexpr std::string_view k_default_host = "cloudfront.com";
constexpr std::string_view k_default_path = "/";

}  // namespace

const PluginOption* PluginOptions::find(std::string_view key) const {
    for (const PluginOption& option : options) {
        if (option.key == key) return &option;
    }
    return nullptr;
}

PluginOptions parse_plugin_options(std::string_view text) {
    PluginOptions out;
    std::vector<PluginOption> pieces;
    PluginOption current;
    std::string* into = &current.key;
    bool first = true;
    const auto end_piece = [&] {
        if (first) {
            out.name = std::move(current.key);
            first = false;
        } else if (!current.key.empty() || current.value) {
            out.options.push_back(std::move(current));
        }
        current = PluginOption{};
        into = &current.key;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            into->push_back(text[++i]);
        } else if (c == ';') {
            end_piece();
        } else if (c == '=' && !first && !current.value) {
            current.value.emplace();
            into = &*current.value;
        } else {
            into->push_back(c);
        }
    }
    end_piece();
    return out;
}

void apply_ss_plugin(ServerConfig& server, std::string_view text) {
    const PluginOptions plugin = parse_plugin_options(text);
    server.plugin = plugin.name;
    if (plugin.name != "v2ray-plugin") return;
    const auto value_of = [&plugin](std::string_view key, std::string_view fallback) {
        const PluginOption* option = plugin.find(key);
        return option && option->value && !option->value->empty() ? *option->value : std::string(fallback);
    };
    const std::string mode = value_of("mode", "websocket");
    server.transport = mode == "websocket" ? "ws" : mode;
    // A flag, or a value its client reads as a boolean ("tls=false" turns it off).
    const PluginOption* tls = plugin.find("tls");
    const bool tls_off = tls && tls->value && (*tls->value == "0" || *tls->value == "f" || *tls->value == "F" ||
                                               *tls->value == "false" || *tls->value == "FALSE" ||
                                               *tls->value == "False");
    server.security = tls && !tls_off ? "tls" : "none";
    server.host = value_of("host", k_default_host);
    server.sni = server.host;
    server.path = value_of("path", k_default_path);
    // Its client multiplexes unless the count it reads is 0 (any other count is still one
    // session per connection for us; a count it cannot read leaves its default on).
    const PluginOption* mux = plugin.find("mux");
    int count = 1;
    if (mux && mux->value) {
        const std::string& v = *mux->value;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), count);
        if (ec != std::errc{} || end != v.data() + v.size()) count = 1;
    }
    server.plugin_mux = count != 0;
}

}  // namespace quillon
