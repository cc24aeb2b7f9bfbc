#pragma once
// The one way the engine opens a tunnel: the layer stack a server record asks for, with
// the destination's request on top.
//
//   vless   TCP, TLS if security == "tls", WebSocket if transport == "ws", VLESS request
//   trojan  TCP, TLS always, WebSocket if transport == "ws", Trojan request
//   ss      TCP, Shadowsocks stream (nothing else in the record is consulted)

#include "proto/target_address.h"
#include "stream/stream.h"
#include "uri/server_config.h"

namespace quillon {

// Gives the tunnel stream or the first layer's error. The only built-in time limit is the
// TCP connect's (8000 ms); callers race the whole dial against their own deadline. The
// arguments are copied, so they may go away while the dial runs.
Task<Result<StreamPtr>> dial(const ServerConfig& server, const TargetAddress& target);

// The same in two stages, so that the first, which costs the round trips, can run before the
// destination is known (a spare connection opened ahead):
//
//   dial_transport  TCP, TLS, WebSocket upgrade: everything below the protocol's request. A
//                   WebSocket path with early data ("ed=N") leaves the upgrade to go out with
//                   the request. Nothing of any destination is sent.
//   dial_request    the protocol's request for `target` (VLESS or Trojan header, Shadowsocks
//                   salt and address chunk) together with `first`, the first payload bytes
//                   (may be empty), so that request and data share a write and, with early
//                   data, the upgrade itself. `first` must stay valid until the task ends.
Task<Result<StreamPtr>> dial_transport(const ServerConfig& server);
Task<Result<StreamPtr>> dial_request(StreamPtr transport, const ServerConfig& server, const TargetAddress& target,
                                     ConstByteSpan first);

}  // namespace quillon
