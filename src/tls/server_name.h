#pragma once
// What a TLS client presents and checks: an IP address (no SNI, the certificate must name the
// address) or a DNS name (sent as SNI and matched against the certificate).

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillon {

struct ServerName {
    enum class Kind { ip, dns };
    Kind kind = Kind::dns;
    // The address in canonical form (IPv6 without brackets) or the name with its case kept.
    std::string text;

    bool operator==(const ServerName&) const = default;
};

// Fails with "tls: invalid server name" for a text that is neither.
Result<ServerName> tls_server_name(std::string_view text);

}  // namespace quillon
