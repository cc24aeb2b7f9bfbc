#pragma once
// Trojan over any transport stream (normally TLS). No response header comes back, so the
// transport itself carries the payload once the request is out.

#include <string>

#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

// Writes the request with `first` (the first payload bytes, may be empty) behind it in the
// same write. `first` must stay valid until the task ends.
Task<Result<StreamPtr>> trojan_handshake(StreamPtr transport, std::string password,
                                         TargetAddress target, ConstByteSpan first);

}  // namespace quillon
