// Share-link and server-list parsing over arbitrary bytes: besides not crashing, every
// record must keep the invariants the dialer and the page rely on, and a single link
// line must read the same through both entry points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "uri/share_link.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

void check_record(const quillon::ServerConfig& s) {
    check(s.protocol == "vless" || s.protocol == "trojan" || s.protocol == "ss");
    check(!s.security.empty() && !s.transport.empty());
    check(!s.name.empty() || s.address.empty());
    check(s.cc.empty() || (s.cc.size() == 2 && s.cc[0] >= 'A' && s.cc[0] <= 'Z' && s.cc[1] >= 'A' && s.cc[1] <= 'Z'));
    if (s.protocol == "ss") {
        check(has(s.method, "gcm") || has(s.method, "chacha") || has(s.method, "aes-"));
        check(s.credential.empty() && s.sni.empty() && s.path.empty() && s.transport == "tcp");
    } else {
        check(s.method.empty() && s.password.empty());
    }
    const std::string key = quillon::server_key(s);
    check(key.starts_with(s.protocol + "|" + s.address + "|"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto servers = quillon::parse_server_list(text);
    for (const auto& s : servers) check_record(s);

    const auto single = quillon::parse_share_link(text);
    if (single) check_record(*single);

    // One line that is not a comment goes straight to the link parser.
    const std::string_view line = quillon::trim(text);
    if (!has(text, "\n") && has(line, "://") && !line.starts_with("#") && !line.starts_with("//")) {
        check(servers.size() == (single ? 1u : 0u));
        if (single) check(servers.front() == *single);
    }
    return 0;
}
