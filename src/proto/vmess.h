#pragma once
// VMess (AEAD headers, alterId 0) over any transport stream. The sealed request header goes
// out at once; the response header is taken off by the first read, since servers send it
// only together with the destination's first bytes.

#include <string_view>

#include "proto/target_address.h"
#include "proto/vless_codec.h"
#include "stream/stream.h"

namespace quillon {

// Checks the body security ("auto", "aes-128-gcm", "chacha20-poly1305", "none"), draws the
// session keys and writes the request header. `body_security` is read during the call.
Task<Result<StreamPtr>> vmess_handshake(StreamPtr transport, VlessUserId user_id, std::string_view body_security,
                                        TargetAddress target);

}  // namespace quillon
