#pragma once
// Shadowsocks AEAD (aes-128-gcm, aes-256-gcm) over a TCP stream.

#include <string>

#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

// Checks the method, derives the keys and writes our salt; the target's address block
// goes out sealed as its own chunk ahead of the first write's data.
Task<Result<StreamPtr>> ss_connect(StreamPtr tcp, std::string method, std::string password,
                                   TargetAddress target);

}  // namespace quillon
