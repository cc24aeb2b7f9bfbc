#pragma once
// The WebSocket client transport: the opening handshake over an inner stream (TCP or
// TLS), then a byte stream whose bytes travel in masked binary frames. Message
// boundaries mean nothing to the layer above.

#include <string>

#include "stream/stream.h"

namespace quillon {

// Upgrades `inner` with a request for `path` carrying `host` as its Host header and gives
// the WebSocket stream, which owns `inner`. Its read and write may run at the same time
// from two coroutines (a relay does); anything else is one caller at a time.
Task<Result<StreamPtr>> ws_upgrade(StreamPtr inner, std::string path, std::string host);

}  // namespace quillon
