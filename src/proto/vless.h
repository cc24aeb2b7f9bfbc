#pragma once
// VLESS over any transport stream. The request goes out at once; the response header is
// taken off by the first read, since servers send it only together with the
// destination's first bytes, which for client-first traffic come after our own write.

#include "proto/target_address.h"
#include "proto/vless_codec.h"
#include "stream/stream.h"

namespace quillon {

// Writes the request, with `first` (the first payload bytes, may be empty) behind it in the
// same write, and gives the stream through which the payload then flows. `first` must stay
// valid until the task ends.
Task<Result<StreamPtr>> vless_handshake(StreamPtr transport, VlessUserId user_id,
                                        TargetAddress target, ConstByteSpan first);

}  // namespace quillon
