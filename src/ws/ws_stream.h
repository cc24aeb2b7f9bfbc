#pragma once
// The WebSocket client transport: the opening handshake over an inner stream (TCP or
// TLS), then a byte stream whose bytes travel in masked binary frames. Message
// boundaries mean nothing to the layer above.

#include <functional>
#include <string>

#include "stream/stream.h"

namespace quillon {

// Upgrades `inner` with a request for `path` carrying `host` as its Host header and gives
// the WebSocket stream, which owns `inner`. Its read and write may run at the same time
// from two coroutines (a relay does); anything else is one caller at a time.
Task<Result<StreamPtr>> ws_upgrade(StreamPtr inner, std::string path, std::string host);

// The same upgrade carrying early data: nothing is sent yet. The stream's first write sends
// the upgrade request with its bytes inside when they are at most `early_limit` (see
// ws::build_upgrade_request), and waits for the server's answer: frames may only follow it.
// Saves the round trip of the upgrade. A server that does not select the header's value has
// ignored it, and gets the bytes again as the first frame; so does a write over the limit,
// which goes with a plain upgrade. `ignored` (may be empty) is called when the server did not
// select early data it was sent. The first operation must be that write: a read before it
// fails.
StreamPtr ws_upgrade_with_early_data(StreamPtr inner, std::string path, std::string host, std::size_t early_limit,
                                     std::function<void()> ignored);

}  // namespace quillon
