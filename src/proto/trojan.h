#pragma once
// Trojan over any transport stream (normally TLS). No response header comes back, so the
// transport itself carries the payload once the request is out.

#include <string>

#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

Task<Result<StreamPtr>> trojan_handshake(StreamPtr transport, std::string password,
                                         TargetAddress target);

}  // namespace quillon
