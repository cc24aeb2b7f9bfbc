#pragma once
// The one way the engine opens a tunnel: the layer stack a server record asks for, with
// the destination's request on top.
//
//   vless   TCP, TLS if security == "tls", WebSocket if transport == "ws", VLESS request
//   trojan  TCP, TLS always, WebSocket if transport == "ws", Trojan request
//   vmess   TCP, TLS if security == "tls", WebSocket if transport == "ws", VMess request
//           (alterId 0, security "none" or "tls", transport "tcp" or "ws", body security
//           from `method`; anything else is refused before a connection opens)
//   ss      TCP, Shadowsocks stream (nothing else in the record is consulted)

#include "proto/target_address.h"
#include "stream/stream.h"
#include "uri/server_config.h"

namespace quillon {

// Gives the tunnel stream or the first layer's error. The only built-in time limit is the
// TCP connect's (8000 ms); callers race the whole dial against their own deadline. The
// arguments are copied, so they may go away while the dial runs.
Task<Result<StreamPtr>> dial(const ServerConfig& server, const TargetAddress& target);

}  // namespace quillon
