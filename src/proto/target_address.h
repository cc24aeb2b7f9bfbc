#pragma once
// The destination of one tunnelled connection, and the address block that the VLESS,
// Trojan and Shadowsocks requests carry for it. Pure: no sockets, no system headers, so
// that the fuzzers can build it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillon {

struct TargetAddress {
    std::string host;  // DNS name, or an IPv4 / IPv6 literal without brackets
    std::uint16_t port = 0;

    bool operator==(const TargetAddress&) const = default;
};

enum class HostKind { ipv4, ipv6, domain };

// A host text read the way the wire formats need it: an IP literal becomes its bytes in
// network order (4 or 16 used), anything else is a domain name sent as written.
struct ClassifiedHost {
    HostKind kind = HostKind::domain;
    std::array<std::uint8_t, 16> ip{};
};

// Dotted quad with four decimal parts 0-255 and no leading zeros ("01.2.3.4" is a name).
bool parse_ipv4_literal(std::string_view text, std::array<std::uint8_t, 4>& out);
// RFC 4291 text forms: eight groups, "::" once, optional dotted-quad tail. No zone index.
bool parse_ipv6_literal(std::string_view text, std::array<std::uint8_t, 16>& out);
ClassifiedHost classify_host(std::string_view host);

// The address type byte for each kind; the protocols number them differently.
struct AddressTypeBytes {
    std::uint8_t ipv4;
    std::uint8_t domain;
    std::uint8_t ipv6;
};
inline constexpr AddressTypeBytes k_vless_address_types{0x01, 0x02, 0x03};
// Trojan and Shadowsocks share the SOCKS5 numbering.
inline constexpr AddressTypeBytes k_socks_address_types{0x01, 0x03, 0x04};

// A domain name travels behind a one-byte length.
inline constexpr std::size_t k_max_domain_length = 255;

// Refuses a target the address block cannot carry; called before any connection opens.
Status check_target(const TargetAddress& target);

// Appends type byte, address bytes (a domain: length byte, then the name unchanged).
// The port is not part of it: VLESS puts it before the address, the others after.
Status append_address(std::vector<std::uint8_t>& out, const TargetAddress& target,
                      AddressTypeBytes types);

inline void append_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

}  // namespace quillon
