#pragma once
// Shadowsocks AEAD (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305) over a byte stream.

#include <string_view>

#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

// Checks the method, derives the keys and writes our salt; the target's address block
// goes out sealed as its own chunk ahead of the first write's data. `method` and `password`
// are read during the call, before the task is awaited. A response whose salt is our own or
// one this process has seen with the same key before (a reflected or replayed stream) fails
// the first read.
Task<Result<StreamPtr>> ss_connect(StreamPtr tcp, std::string_view method, std::string_view password,
                                   TargetAddress target);

}  // namespace quillon
