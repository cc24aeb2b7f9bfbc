#pragma once
// The local proxy: one listener on 127.0.0.1 that speaks SOCKS5 (CONNECT, no
// authentication) and HTTP CONNECT, answers each request at once and then relays the
// connection through a tunnel over the active upstream, counting the bytes. A plain http://
// request goes through a tunnel to its own server, one per connection (see
// HttpForwardRequest).

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "engine/engine_shared.h"
#include "engine/spare_pool.h"
#include "proto/target_address.h"
#include "stream/stream.h"
#include "stream/tcp.h"

namespace quillon {

// Opens the tunnel for one relayed connection: `dial` in the program, a direct connection
// in tests that need a far side which keeps half-closed connections open.
using TunnelDialer = std::function<Task<Result<StreamPtr>>(const ServerConfig&, const TargetAddress&)>;

// After the tunnel has stopped taking a client's bytes, the client's further bytes are read
// and dropped until it ends, or for this long after the whole answer has been handed to its
// socket: closing a socket with unread bytes resets the connection, and the reset would
// throw away the end of the answer still on its way to the client.
inline constexpr std::chrono::milliseconds k_relay_drain_limit{10000};

// A client has this long for its whole request (SOCKS5 greeting and request, or HTTP head),
// however it spreads its bytes, so that one that never finishes does not hold its connection.
inline constexpr std::chrono::milliseconds k_proxy_head_limit{30000};

// The tunnel for one connection has this long to open: the dialer's own TCP connect limit,
// and as much again for the TLS, WebSocket and protocol handshakes above it, so that a server
// that takes the connection and then says nothing does not hold the client. Once relaying
// there is no limit: long-lived quiet connections are normal.
inline constexpr std::chrono::milliseconds k_proxy_dial_limit = 2 * k_dial_connect_limit;

struct LocalProxyContext {
    std::shared_ptr<ActiveUpstream> upstream;
    std::shared_ptr<TrafficCounters> traffic;  // what the relays add to
    TunnelDialer dialer;  // empty: dial
    // Where each accepted connection lives (the engine's loops in turn); empty: the
    // acceptor's executor.
    std::function<asio::any_io_executor()> connection_executor;
    std::chrono::milliseconds drain_limit = k_relay_drain_limit;
    std::chrono::milliseconds head_limit = k_proxy_head_limit;
    std::chrono::milliseconds dial_limit = k_proxy_dial_limit;
    // Transports opened ahead for the active upstream (see SparePool); null: none. Only
    // without a `dialer` of its own: the stages are the program's dial's.
    std::shared_ptr<SparePool> spares;
};

// Accepts until the runtime is dropped; every connection is served by a task of its own on
// its executor, or on a strand of its own where that executor runs on several threads.
Task<void> run_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<const LocalProxyContext> context);

// One accepted connection, from its first byte to the end of the relay. The error says why
// the connection ended early ("bad atyp", "http head too large", "proxy: head timeout",
// "not connected", "proxy: dial timeout", a failed dial or a lost client); nobody logs it.
Task<Status> serve_proxy_connection(StreamPtr client, std::shared_ptr<const LocalProxyContext> context);

}  // namespace quillon
