/*
 * Builds the Trojan request as one byte vector: the password's SHA-224 digest in lower-case hex,
 * then the command, address and port, framed by CRLFs. A failed digest or an address that cannot
 * be appended returns an error and no bytes.
 */
#include "proto/trojan_codec.h"

#include <openssl/evp.h>

#include <array>

namespace quillon {

Result<std::vector<std::uint8_t>> build_trojan_request(std::string_view password,
                                                       const TargetAddress& target) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(password.data(), password.size(), digest.data(), &digest_len, EVP_sha224(),
                   nullptr) != 1) {
        return Error::other("trojan: sha-224 failed");
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::vector<std::uint8_t> out;
    out.reserve(2 * digest_len + 2 + 2 + 1 + target.host.size() + 2 + 2);
    for (unsigned int i = 0; i < digest_len; ++i) {
        // The high half goes first, so byte 0x3a becomes '3' then 'a', and 28 digest bytes give 56
        // characters.
        out.push_back(static_cast<std::uint8_t>(k_hex[digest[i] >> 4]));
        out.push_back(static_cast<std::uint8_t>(k_hex[digest[i] & 0xf]));
    }
    out.push_back('\r');
    out.push_back('\n');
    out.push_back(0x01);
    if (Status s = append_address(out, target, k_socks_address_types); !s) return s.take_error();
    append_port(out, target.port);
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

}  // namespace quillon
