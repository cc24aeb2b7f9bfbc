#pragma once
// The Trojan request header, without I/O:
//   | hex SHA-224(password), 56 chars | CRLF | 0x01 CONNECT | type | address | port BE | CRLF |
// The server sends no header back.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/target_address.h"

namespace quillon {

Result<std::vector<std::uint8_t>> build_trojan_request(std::string_view password,
                                                       const TargetAddress& target);

}  // namespace quillon
