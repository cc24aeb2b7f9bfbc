#pragma once
// One remote proxy server as described by its share link.

#include <cstdint>
#include <string>

namespace quillon {

// A plain value, copied freely between the catalogue and connect procedures. Text is
// UTF-8; an absent value is the empty string. Every member has an initializer so that a
// designated initializer may name only the fields it sets.
struct ServerConfig {
    std::string protocol{};          // "vless", "vmess", "trojan" or "ss"
    std::string address{};           // DNS name or IP literal, IPv6 without brackets
    std::string name{};              // display name; the address when the link has none
    std::string credential{};        // VLESS or VMess user id, Trojan password; empty for ss
    std::string security = "none";   // "none", "tls" or any other value as written
    std::string sni{};               // TLS server name to present
    std::string flow{};              // VLESS only
    std::string transport = "tcp";   // "tcp", "ws" or any other value as written
    std::string path{};              // WebSocket request path
    std::string host{};              // WebSocket Host header
    std::string method{};            // Shadowsocks cipher name; VMess body security
    std::string password{};          // Shadowsocks password
    std::string plugin{};            // Shadowsocks plugin name as the link names it; empty: none
    bool plugin_mux = false;         // v2ray-plugin: each tunnel is a Mux.Cool session
    std::string cc{};                // two upper-case ASCII letters from `name`, or empty
    std::uint16_t port = 0;
    std::uint32_t alter_id = 0;      // VMess: above 0 asks for the legacy (non-AEAD) header
    bool allow_insecure = false;     // accept any server certificate

    bool operator==(const ServerConfig&) const = default;
};

}  // namespace quillon
