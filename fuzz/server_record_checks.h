#pragma once
// What every parsed server record must satisfy, whichever way it was read: the dialer and
// the servers page rely on these. Shared by the link and the list fuzz targets.
#include <string>
#include <string_view>

#include "uri/share_link.h"

namespace quillon::fuzz {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

inline void check_record(const ServerConfig& s) {
    check(s.protocol == "vless" || s.protocol == "vmess" || s.protocol == "trojan" || s.protocol == "ss");
    check(!s.security.empty() && !s.transport.empty());
    // An empty address would make the dialer resolve this machine.
    check(!s.address.empty() && !s.name.empty());
    check(s.cc.empty() || (s.cc.size() == 2 && s.cc[0] >= 'A' && s.cc[0] <= 'Z' && s.cc[1] >= 'A' && s.cc[1] <= 'Z'));
    if (s.protocol == "ss") {
        check(has(s.method, "gcm") || has(s.method, "chacha") || has(s.method, "aes-"));
        check(s.credential.empty());
        // Only the v2ray-plugin's options give a Shadowsocks record a stream beneath it.
        if (s.plugin != "v2ray-plugin") {
            check(s.sni.empty() && s.path.empty() && s.host.empty() && s.transport == "tcp" && !s.plugin_mux);
        } else {
            check(!s.host.empty() && s.sni == s.host && !s.path.empty() && (s.security == "tls" || s.security == "none"));
        }
    } else if (s.protocol == "vmess") {
        // The body security is never empty ("auto" when the link names none).
        check(!s.method.empty() && s.password.empty() && s.flow.empty());
    } else {
        check(s.method.empty() && s.password.empty() && s.plugin.empty() && !s.plugin_mux);
    }
    check(s.alter_id == 0 || s.protocol == "vmess");
    const std::string key = server_key(s);
    check(key.starts_with(s.protocol + "|" + s.address + "|"));
}

}  // namespace quillon::fuzz
