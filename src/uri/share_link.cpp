#include "uri/share_link.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"
#include "uri/country_code.h"
#include "uri/plugin_options.h"

namespace quillon {

namespace {

constexpr std::string_view k_scheme_separator = "://";

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
bool contains(std::string_view s, char what) { return s.find(what) != std::string_view::npos; }

struct HostPort {
    // A view into the parsed text; set_host_port copies it into the config at once.
    std::string_view host;
    std::uint16_t port = 0;
};

std::optional<HostPort> parse_host_port(std::string_view text) {
    text = trim(text);
    HostPort hp;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = text.substr(1, close - 1);
        port_text = text.substr(close + 1);
        while (!port_text.empty() && port_text.front() == ':') port_text.remove_prefix(1);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        hp.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // An empty name would reach the resolver, which answers it with this machine's own
    // addresses: a server list could then make us probe local ports.
    if (trim(hp.host).empty()) return std::nullopt;
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    hp.port = *port;
    return hp;
}

// Query parameters, decoded once. Lookups take the first pair with the exact key; an
// empty value reads like a missing one everywhere, so callers only test for empty.
class Query {
public:
    // Pieces are split before they are decoded, so an escaped "&" or "=" cannot break a pair
    // apart. Only the first "=" splits, which leaves later ones, such as base64 padding, in the
    // value.
    explicit Query(std::string_view query) {
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (piece.empty()) continue;
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs_.emplace_back(percent_decode(piece), std::string{});
            } else {
                pairs_.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
            }
        }
    }

    // The reference points into this object, at a stored value or at the shared empty string, so
    // it must not outlive the Query.
    const std::string& get(std::string_view key) const {
        for (const auto& [k, v] : pairs_) {
            if (k == key) return v;
        }
        return empty_;
    }

    std::string get_or(std::string_view key, std::string_view fallback) const {
        const std::string& v = get(key);
        return v.empty() ? std::string(fallback) : v;
    }

    bool flag(std::string_view key) const {
        const std::string& v = get(key);
        // The match is exact: "TRUE" or "yes" reads as false, like a missing key.
        return v == "1" || v == "true";
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::string empty_;
};

// The parts of a link before the scheme-specific rules apply.
struct LinkParts {
    std::string scheme;
    // This and the query are views into the link; the scheme and the name are copies because they
    // are lower-cased or decoded.
    std::string_view authority;  // may carry a path (VLESS)
    std::string_view query;
    std::string display_name;
};

std::optional<LinkParts> split_link(std::string_view line) {
    line = trim(line);
    // A byte-order mark is no part of a link. A link copied from the start of a file carries
    // one; dropping every one here makes a single link read as the list parser reads it.
    while (without_utf8_bom(line).size() < line.size()) line = trim(without_utf8_bom(line));
    const std::size_t sep = line.find(k_scheme_separator);
    if (sep == std::string_view::npos) return std::nullopt;
    LinkParts parts;
    parts.scheme = ascii_lower(line.substr(0, sep));
    std::string_view rest = line.substr(sep + k_scheme_separator.size());
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.display_name = percent_decode(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    parts.authority = rest.substr(0, question);
    if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
    return parts;
}

// The config is left untouched when the text does not parse.
bool set_host_port(ServerConfig& cfg, std::string_view text) {
    const auto hp = parse_host_port(text);
    if (!hp) return false;
    cfg.address = std::string(hp->host);
    cfg.port = hp->port;
    return true;
}

// Shared by VLESS and Trojan: "credential@host:port".
bool parse_user_at_host(ServerConfig& cfg, std::string_view authority, bool allow_path) {
    // The last "@" splits, so a credential may hold an unescaped one: "p@ss@host:443" gives
    // "p@ss".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view host_port = authority.substr(at + 1);
    // With no slash, find returns npos and the whole text is kept.
    if (allow_path) host_port = host_port.substr(0, host_port.find('/'));
    if (!set_host_port(cfg, host_port)) return false;
    cfg.credential = percent_decode(authority.substr(0, at));
    return true;
}

bool parse_vless(ServerConfig& cfg, const LinkParts& parts) {
    if (!parse_user_at_host(cfg, parts.authority, true)) return false;
    const Query q(parts.query);
    cfg.security = q.get_or("security", "none");
    cfg.sni = q.get_or("sni", q.get("host"));
    cfg.allow_insecure = q.flag("allowInsecure");
    cfg.flow = q.get("flow");
    cfg.transport = q.get_or("type", "tcp");
    cfg.path = q.get("path");
    cfg.host = q.get("host");
    // Some generators put the WebSocket path after the port instead of in "path".
    if (cfg.path.empty() && cfg.transport == "ws") {
        // "id@host:443/ws" gives "/ws".
        if (const std::size_t slash = parts.authority.find('/'); slash != std::string_view::npos) {
            cfg.path = "/";
            cfg.path.append(parts.authority.substr(slash + 1));
        }
    }
    return true;
}

bool parse_trojan(ServerConfig& cfg, const LinkParts& parts) {
    if (!parse_user_at_host(cfg, parts.authority, false)) return false;
    const Query q(parts.query);
    // Without a "security" parameter Trojan means TLS, where VLESS means none; the fallback for
    // the server name differs too, "peer" here and "host" there.
    cfg.security = q.get_or("security", "tls");
    cfg.sni = q.get_or("sni", q.get("peer"));
    cfg.allow_insecure = q.flag("allowInsecure");
    cfg.transport = q.get_or("type", "tcp");
    cfg.path = q.get("path");
    cfg.host = q.get("host");
    return true;
}

// A failed decode becomes an empty string, which holds no "@", ":" or "-", so the callers'
// searches for those turn it down without a separate check.
std::string base64_text_or_empty(std::string_view s) { return decode_base64_utf8(s).value_or(std::string{}); }

// Shadowsocks links come in several shapes: "method:password@host:port",
// "base64(method:password)@host:port", "base64(method:password@host:port)", and a
// base64 method name before a plain password.
bool parse_ss(ServerConfig& cfg, const LinkParts& parts) {
    std::string user_info;
    std::string host_port;
    if (const std::size_t at = parts.authority.rfind('@'); at != std::string_view::npos) {
        user_info = parts.authority.substr(0, at);
        host_port = parts.authority.substr(at + 1);
        // The standard form may put a "/" between the port and the query
        // ("...@host:8388/?outline=1", "...@host:8388/?plugin=...").
        if (const std::size_t slash = host_port.find('/'); slash != std::string::npos) host_port.resize(slash);
        if (!contains(user_info, ':')) {
            // Base64, whose padding some generators escape ("...cw%3D%3D"); padding is
            // optional. A plain "method:password" keeps its "=": it may end the password.
            while (user_info.ends_with("%3D") || user_info.ends_with("%3d")) user_info.resize(user_info.size() - 3);
            // Either "method:password@host:port" encoded whole, or only "method:password",
            // whose password may hold an "@": the host and port inside decide.
            const std::string decoded = base64_text_or_empty(user_info);
            const std::size_t inner_at = decoded.rfind('@');
            if (inner_at != std::string::npos && contains(decoded, ':') &&
                parse_host_port(std::string_view(decoded).substr(inner_at + 1))) {
                user_info = decoded.substr(0, inner_at);
                host_port = decoded.substr(inner_at + 1);
            }
        }
    } else {
        const std::string decoded = base64_text_or_empty(parts.authority);
        const std::size_t inner_at = decoded.rfind('@');
        if (inner_at == std::string::npos) return false;
        user_info = decoded.substr(0, inner_at);
        host_port = decoded.substr(inner_at + 1);
    }
    if (!set_host_port(cfg, host_port)) return false;

    if (const std::size_t colon = user_info.find(':'); colon != std::string::npos) {
        const std::string_view method = std::string_view(user_info).substr(0, colon);
        std::string decoded_method = base64_text_or_empty(method);
        cfg.method = contains(decoded_method, '-') ? std::move(decoded_method) : std::string(method);
        cfg.password = percent_decode(std::string_view(user_info).substr(colon + 1));
    } else {
        const std::string decoded = base64_text_or_empty(user_info);
        const std::size_t inner_colon = decoded.find(':');
        if (inner_colon == std::string::npos) return false;
        cfg.method = decoded.substr(0, inner_colon);
        cfg.password = decoded.substr(inner_colon + 1);
    }
    // The plugin's options say what carries the stream; whether the dial can, it decides.
    const Query q(parts.query);
    if (const std::string& plugin = q.get("plugin"); !plugin.empty()) apply_ss_plugin(cfg, plugin);
    // Dialling decides which of these it can run; stream ciphers such as rc4-md5 stop here.
    const std::string_view m = cfg.method;
    return contains(m, "gcm") || contains(m, "chacha") || contains(m, "aes-");
}

// The JSON object of a vmess:// link: flat, with string, number, true, false or null values.
// Values are kept as text (a number as written, null as empty); anything nested rejects the
// link, since no field of the link is an object or an array.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

class FlatJson {
public:
    explicit FlatJson(std::string_view text) : s_(text) {}

    std::optional<JsonFields> parse() {
        JsonFields out;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (take('}')) return finish(std::move(out));
        while (true) {
            skip_space();
            auto key = string();
            skip_space();
            if (!key || !take(':')) return std::nullopt;
            skip_space();
            auto value = scalar();
            if (!value) return std::nullopt;
            out.emplace_back(std::move(*key), std::move(*value));
            skip_space();
            if (take('}')) return finish(std::move(out));
            if (!take(',')) return std::nullopt;
        }
    }

private:
    std::optional<JsonFields> finish(JsonFields fields) {
        skip_space();
        if (pos_ != s_.size()) return std::nullopt;
        return fields;
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::optional<unsigned> hex4() {
        if (s_.size() - pos_ < 4) return std::nullopt;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ == s_.size()) return std::nullopt;
            switch (const char e = s_[pos_++]) {
            case '"': case '\\': case '/': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto unit = hex4();
                if (!unit) return std::nullopt;
                char32_t cp = *unit;
                if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                    const std::size_t back = pos_;
                    pos_ += 2;
                    auto low = hex4();
                    if (low && *low >= 0xDC00 && *low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else {
                        pos_ = back;
                    }
                }
                // A surrogate left alone is no character.
                if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
                utf8_append(out, cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> scalar() {
        if (pos_ < s_.size() && s_[pos_] == '"') return string();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ' ' && s_[pos_] != '\t' &&
               s_[pos_] != '\r' && s_[pos_] != '\n') {
            ++pos_;
        }
        const std::string_view word = s_.substr(start, pos_ - start);
        if (word == "null") return std::string{};
        if (word == "true" || word == "false") return std::string(word);
        // A number: sign, digits, fraction and exponent characters; nothing else (no
        // objects, arrays or bare words).
        if (word.empty() || word.find_first_not_of("+-0123456789.eE") != std::string_view::npos) return std::nullopt;
        return std::string(word);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

const std::string& json_get(const JsonFields& fields, std::string_view key) {
    static const std::string empty;
    for (const auto& [k, v] : fields) {
        if (k == key) return v;
    }
    return empty;
}

// "vmess://" + base64 of a JSON object: add, port, id, aid, net, type, host, path, tls, sni,
// scy, ps (v, the format's version, is not needed). Numbers may be written as strings.
bool parse_vmess(ServerConfig& cfg, const LinkParts& parts, std::string& name) {
    const auto text = decode_base64_utf8(parts.authority);
    if (!text) return false;
    const auto fields = FlatJson(*text).parse();
    if (!fields) return false;
    const auto get = [&](std::string_view key) -> std::string { return std::string(trim(json_get(*fields, key))); };
    cfg.address = get("add");
    if (cfg.address.size() > 2 && cfg.address.front() == '[' && cfg.address.back() == ']') {
        cfg.address = cfg.address.substr(1, cfg.address.size() - 2);
    }
    // As for the other links: an empty name would reach the resolver as this machine.
    if (cfg.address.empty()) return false;
    const auto port = parse_port(get("port"));
    if (!port) return false;
    cfg.port = *port;
    cfg.credential = get("id");
    if (const std::string aid = get("aid"); !aid.empty()) {
        std::uint64_t v = 0;
        for (char c : aid) {
            if (c < '0' || c > '9' || v > 0xFFFFFFFFu / 10) return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (v > 0xFFFFFFFFu) return false;
        cfg.alter_id = static_cast<std::uint32_t>(v);
    }
    cfg.transport = get("net").empty() ? "tcp" : get("net");
    // TCP with an HTTP request disguise is a transport of its own, which nothing here speaks.
    if (cfg.transport == "tcp" && get("type") == "http") cfg.transport = "http";
    const std::string tls = get("tls");
    cfg.security = tls.empty() ? "none" : tls;
    cfg.host = get("host");
    cfg.path = json_get(*fields, "path");
    cfg.sni = get("sni").empty() ? cfg.host : get("sni");
    cfg.method = get("scy").empty() ? "auto" : get("scy");
    const std::string insecure = get("allowInsecure");
    cfg.allow_insecure = insecure == "1" || insecure == "true";
    name = json_get(*fields, "ps");
    return true;
}

// Every plain link holds one "://"; the cap keeps junk full of separators from reserving
// more than the links it could hold (a link takes at least 12 bytes).
std::size_t count_links(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(k_scheme_separator); pos != std::string_view::npos;
         pos = text.find(k_scheme_separator, pos + k_scheme_separator.size())) {
        ++n;
    }
    // Thirty bytes made of ten separators reserve 2 places, not 10. The result is only a hint:
    // lines that are base64 one by one count as 0, and the vector simply grows.
    return std::min(n, text.size() / 12);
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (true) {
        // The last line needs no newline. Empty lines are passed on too, and an empty text still
        // gives one call with an empty line.
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text = text.substr(nl + 1);
    }
}

}  // namespace

std::optional<ServerConfig> parse_share_link(std::string_view line) {
    auto parts = split_link(line);
    if (!parts) return std::nullopt;
    ServerConfig cfg;
    bool ok = false;
    if (parts->scheme == "vless") {
        ok = parse_vless(cfg, *parts);
    } else if (parts->scheme == "trojan") {
        ok = parse_trojan(cfg, *parts);
    } else if (parts->scheme == "ss") {
        ok = parse_ss(cfg, *parts);
    } else if (parts->scheme == "vmess") {
        std::string name;
        ok = parse_vmess(cfg, *parts, name);
        if (ok && !name.empty()) parts->display_name = std::move(name);
    }
    if (!ok) return std::nullopt;
    cfg.protocol = std::move(parts->scheme);
    cfg.name = parts->display_name.empty() ? cfg.address : std::move(parts->display_name);
    cfg.cc = derive_country_code(cfg.name);
    return cfg;
}

std::vector<ServerConfig> parse_server_list(std::string_view text) {
    text = without_utf8_bom(text);
    // Declared outside the block because the text may become a view into it, which the loop below
    // still reads.
    std::string decoded_body;
    // Only a text without any "://" is tried as one base64 body. If that fails or gives nothing,
    // the text stays as it was and each line gets its own try below.
    if (const std::string_view trimmed = trim(text); !contains(trimmed, k_scheme_separator)) {
        if (auto decoded = decode_base64_utf8(trimmed); decoded && !decoded->empty()) {
            decoded_body = std::move(*decoded);
            text = decoded_body;
        }
    }
    std::vector<ServerConfig> servers;
    servers.reserve(count_links(text));
    // Takes plain links as well as the lines out of a decoded line; a blank one among those has no
    // separator and is dropped by the parser.
    const auto keep = [&](std::string_view link) {
        if (auto cfg = parse_share_link(link)) servers.push_back(std::move(*cfg));
    };
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.starts_with("//")) return;
        if (contains(line, k_scheme_separator)) {
            keep(line);
            return;
        }
        // A subscription wrapped over several lines: each line is base64 by itself.
        if (const auto decoded = decode_base64_utf8(line)) for_each_line(*decoded, keep);
    });
    return servers;
}

std::string server_key(const ServerConfig& server) {
    std::string key;
    // The extra 8 bytes are three separators and the five digits of the largest port, 65535.
    key.reserve(server.protocol.size() + server.address.size() + server.name.size() + 8);
    // Gives for example "vless|host|443|name". Servers that differ only in other fields, such as
    // the credential, share a key. The name comes last, so a "|" in it does not shift the fields
    // before it.
    key.append(server.protocol).append("|").append(server.address).append("|");
    key.append(std::to_string(server.port)).append("|").append(server.name);
    return key;
}

}  // namespace quillon
