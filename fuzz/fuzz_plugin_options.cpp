// Shadowsocks plugin options over arbitrary bytes, as a link's "plugin" value carries them
// once percent-decoded. Besides not crashing: written back with the escapes, what was read
// reads the same again; the record the options make keeps the invariants the dialer relies
// on; and the same text inside a whole link, percent-encoded as SIP002 writes it, gives the
// same record (for UTF-8 text, which is what records hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "server_record_checks.h"
#include "uri/plugin_options.h"
#include "uri/share_link.h"

namespace {

using quillon::fuzz::check;

std::string escaped(std::string_view text, std::string_view specials) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || specials.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string written(const quillon::PluginOptions& p) {
    std::string out = escaped(p.name, ";");
    for (const auto& option : p.options) {
        out.append(";").append(escaped(option.key, ";="));
        if (option.value) out.append("=").append(escaped(*option.value, ";"));
    }
    return out;
}

std::string percent_encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quillon::PluginOptions parsed = quillon::parse_plugin_options(text);
    check(quillon::parse_plugin_options(written(parsed)) == parsed);
    for (const auto& option : parsed.options) check(!option.key.empty() || option.value);

    quillon::ServerConfig record{.protocol = "ss", .address = "h.example", .name = "h.example",
                                 .method = "aes-128-gcm", .password = "pw", .port = 1};
    quillon::apply_ss_plugin(record, text);
    check(record.plugin == parsed.name);
    if (record.plugin != "v2ray-plugin") {
        check(record.transport == "tcp" && record.security == "none" && record.host.empty() && !record.plugin_mux);
    }
    quillon::fuzz::check_record(record);

    // Records hold UTF-8: a link's text that is not comes out repaired, so only valid text
    // must come out the same. An empty value is no plugin at all.
    if (!quillon::is_valid_utf8(text)) return 0;
    const auto link = quillon::parse_share_link("ss://aes-128-gcm:pw@h.example:1/?plugin=" + percent_encoded(text));
    check(link.has_value());
    if (!text.empty()) check(*link == record);
    return 0;
}
