#pragma once
// One Mux.Cool session as a byte stream, alone on its transport connection (a WebSocket
// to the v2ray-plugin, say).

#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

// The session names `target` in its first frame, which goes out with the first write.
// shutdown() ends our direction of the session and leaves `inner` open, so that the
// server's data still arrives; reads end at the server's end of the session.
StreamPtr mux_session_open(StreamPtr inner, TargetAddress target);

}  // namespace quillon
