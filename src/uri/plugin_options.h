#pragma once
// Shadowsocks plugin options: the "plugin" value of a link, once percent-decoded, is the
// plugin's name and its options, each separated by ";", an option "key=value" or a bare flag:
//
//   v2ray-plugin;tls;host=example.com;path=/ws
//
// A backslash takes the next character as it is, so that ";", "=" and "\" can stand inside
// a key or a value. Pure: no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uri/server_config.h"

namespace quillon {

struct PluginOption {
    std::string key;
    std::optional<std::string> value;  // none for a flag

    bool operator==(const PluginOption&) const = default;
};

struct PluginOptions {
    std::string name;
    std::vector<PluginOption> options;  // as written, empty pieces left out

    // The first option with `key`, or nullptr.
    const PluginOption* find(std::string_view key) const;
    bool operator==(const PluginOptions&) const = default;
};

PluginOptions parse_plugin_options(std::string_view text);

// Records the plugin in `server`: its name, and for the v2ray-plugin the stream its own
// client would open (mode websocket or quic, tls, host, path, mux), with the client's
// defaults for what the options leave out (host "cloudfront.com", path "/", mux on).
void apply_ss_plugin(ServerConfig& server, std::string_view text);

}  // namespace quillon
