#include "proto/target_address.h"

#include "core/text.h"

namespace quillon {
namespace {

// Reads the groups of one side of a "::" (or the whole text when there is none) into
// `groups`; a dotted quad is allowed as the very last piece when `tail_may_be_ipv4`.
bool parse_groups(std::string_view text, bool tail_may_be_ipv4, std::vector<std::uint16_t>& groups) {
    // One side of a "::" may be empty: "::1" has no head, and "::" has neither head nor tail.
    if (text.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        std::size_t colon = text.find(':', pos);
        std::string_view piece = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        if (colon == std::string_view::npos && tail_may_be_ipv4 && piece.find('.') != std::string_view::npos) {
            std::array<std::uint8_t, 4> v4{};
            if (!parse_ipv4_literal(piece, v4)) return false;
            groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
            groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
            return true;
        }
        // An empty piece comes from a stray colon, as at the end of "1:2:" or in ":::", where one
        // colon is left after the gap.
        if (piece.empty() || piece.size() > 4) return false;
        unsigned value = 0;
        for (char c : piece) {
            int d = hex_digit_value(c);
            if (d < 0) return false;
            value = value << 4 | static_cast<unsigned>(d);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) return true;
        pos = colon + 1;
    }
}

}  // namespace

bool parse_ipv4_literal(std::string_view text, std::array<std::uint8_t, 4>& out) {
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stops after three digits, so "1234" fails at the fourth, where a dot or the end of the
        // text is expected. The cap also keeps value from overflowing.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size();
}

// `out` is written only after every check has passed. classify_host() relies on this when it
// passes its result's own array, which stays zeroed for a domain name.
bool parse_ipv6_literal(std::string_view text, std::array<std::uint8_t, 16>& out) {
    if (text.find(':') == std::string_view::npos) return false;
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(text, true, head) || head.size() != 8) return false;
    } else {
        std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return false;
        if (!parse_groups(text.substr(0, gap), false, head) || !parse_groups(after, true, tail)) {
            return false;
        }
        // "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return false;
    }
    // "fe80::1" has one group on each side, so six zero groups go between them. Without a gap,
    // head holds all eight and this is 0.
    std::size_t zeros = 8 - head.size() - tail.size();
    std::size_t i = 0;
    auto put = [&](std::uint16_t g) {
        out[i++] = static_cast<std::uint8_t>(g >> 8);
        out[i++] = static_cast<std::uint8_t>(g & 0xff);
    };
    for (auto g : head) put(g);
    for (std::size_t z = 0; z < zeros; ++z) put(0);
    for (auto g : tail) put(g);
    return true;
}

ClassifiedHost classify_host(std::string_view host) {
    ClassifiedHost c;
    std::array<std::uint8_t, 4> v4{};
    if (parse_ipv4_literal(host, v4)) {
        c.kind = HostKind::ipv4;
        for (std::size_t i = 0; i < 4; ++i) c.ip[i] = v4[i];
    } else if (parse_ipv6_literal(host, c.ip)) {
        c.kind = HostKind::ipv6;
    }
    return c;
}

Status check_target(const TargetAddress& target) {
    if (target.host.size() > k_max_domain_length && classify_host(target.host).kind == HostKind::domain) {
        return Error::invalid_data("target: host name longer than 255 bytes");
    }
    return {};
}

Status append_address(std::vector<std::uint8_t>& out, const TargetAddress& target,
                      AddressTypeBytes types) {
    ClassifiedHost c = classify_host(target.host);
    switch (c.kind) {
    case HostKind::ipv4:
        out.push_back(types.ipv4);
        out.insert(out.end(), c.ip.begin(), c.ip.begin() + 4);
        break;
    case HostKind::ipv6:
        out.push_back(types.ipv6);
        out.insert(out.end(), c.ip.begin(), c.ip.end());
        break;
    case HostKind::domain:
        // Checked before anything is appended, so an error leaves `out` unchanged and the length
        // below fits its single byte.
        if (target.host.size() > k_max_domain_length) {
            return Error::invalid_data("target: host name longer than 255 bytes");
        }
        // With the SOCKS numbering, "example.com" becomes 03, 0B and the 11 bytes of the name.
        out.push_back(types.domain);
        out.push_back(static_cast<std::uint8_t>(target.host.size()));
        out.insert(out.end(), target.host.begin(), target.host.end());
        break;
    }
    return {};
}

}  // namespace quillon
