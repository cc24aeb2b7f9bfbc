#pragma once
// The one way the engine opens a tunnel: the layer stack a server record asks for, with
// the destination's request on top.
//
//   vless   TCP, TLS if security == "tls", WebSocket if transport == "ws", VLESS request
//   trojan  TCP, TLS always, WebSocket if transport == "ws", Trojan request
//   vmess   TCP, TLS if security == "tls", WebSocket if transport == "ws", VMess request
//           (alterId 0, security "none" or "tls", transport "tcp" or "ws", body security
//           from `method`; anything else is refused before a connection opens)
//   ss      TCP, Shadowsocks stream; with the v2ray-plugin: TCP, TLS if security == "tls",
//           WebSocket, a Mux.Cool session unless the options said mux=0, Shadowsocks stream
//
// What the dial can carry is said once, in dial_kinds(): the refresh keeps and the connect
// tries exactly the records some row accepts, and the dial refuses the others before it
// opens a connection.

#include <span>
#include <string_view>

#include "proto/target_address.h"
#include "stream/stream.h"
#include "uri/server_config.h"

namespace quillon {

// One protocol the dial speaks.
struct DialKind {
    std::string_view protocol;  // ServerConfig::protocol, exactly
    // Whether this protocol's layers can carry the record; the error says what they lack.
    Status (*accepts)(const ServerConfig& server);
    // The layers below the protocol's request over an open TCP connection to the server (see
    // dial_transport). `server` outlives the task.
    Task<Result<StreamPtr>> (*transport)(StreamPtr tcp, const ServerConfig& server);
    // The protocol's request for `target` with the first payload bytes (see dial_request).
    Task<Result<StreamPtr>> (*request)(StreamPtr transport, const ServerConfig& server, TargetAddress target,
                                       ConstByteSpan first);
};

// Every row, one per protocol.
std::span<const DialKind> dial_kinds();

// Ok when a row accepts the record; else why not ("protocol {} not supported" for a
// protocol without a row).
Status dial_check(const ServerConfig& server);
inline bool dial_supports(const ServerConfig& server) { return dial_check(server).ok(); }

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
//   dial_request    the protocol's request for `target` (VLESS, VMess or Trojan header, Shadowsocks
//                   salt and address chunk) together with `first`, the first payload bytes
//                   (may be empty), so that request and data share a write and, with early
//                   data, the upgrade itself. `first` must stay valid until the task ends.
Task<Result<StreamPtr>> dial_transport(const ServerConfig& server);
Task<Result<StreamPtr>> dial_request(StreamPtr transport, const ServerConfig& server, const TargetAddress& target,
                                     ConstByteSpan first);

}  // namespace quillon
