#pragma once
// VLESS wire formats without I/O: the user id, the request header and a parser for the
// response header.
//
// Request (client -> server), one piece:
//   | 0x00 version | 16 user id | 0x00 add-ons length | 0x01 TCP | port BE | type | address |
// Response (server -> client), in front of the destination's first bytes:
//   | version (must be 0) | add-ons length L | L bytes of add-ons, ignored |

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/target_address.h"

namespace quillon {

using VlessUserId = std::array<std::uint8_t, 16>;

// A UUID (any case, dashes anywhere) or 16 bytes in URL-safe base64 without padding.
Result<VlessUserId> parse_vless_user_id(std::string_view credential);

Result<std::vector<std::uint8_t>> build_vless_request(const VlessUserId& user_id,
                                                      const TargetAddress& target);

// Consumes the response header from the start of the server's byte stream, fed in pieces
// of any size.
class VlessResponseParser {
public:
    // Returns how many leading bytes of `data` belonged to the header (the rest is
    // payload), or an error for a version other than 0.
    Result<std::size_t> feed(std::span<const std::uint8_t> data);
    bool complete() const { return stage_ == Stage::done; }

private:
    enum class Stage { version, addons_length, addons, done };
    Stage stage_ = Stage::version;
    std::size_t addons_left_ = 0;
};

}  // namespace quillon
