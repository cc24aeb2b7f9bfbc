#include "tls/server_name.h"

#include <asio/ip/address.hpp>

namespace quillon {
namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 characters, at most 253 in all.
bool is_dns_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_label_char(c)) {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label != 0;
}

}  // namespace

Result<ServerName> tls_server_name(std::string_view text) {
    asio::error_code ec;
    // A zone suffix ("fe80::1%eth0") means nothing to a certificate; it falls through to the
    // DNS check, which rejects it. So do brackets, which Windows' address parser would accept.
    if (text.find_first_of("%[]") == std::string_view::npos) {
        auto address = asio::ip::make_address(std::string(text), ec);
        if (!ec) return ServerName{ServerName::Kind::ip, address.to_string()};
    }
    if (is_dns_name(text)) return ServerName{ServerName::Kind::dns, std::string(text)};
    return Error::invalid_data("tls: invalid server name");
}

}  // namespace quillon
