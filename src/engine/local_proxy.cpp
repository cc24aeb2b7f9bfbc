#include "engine/local_proxy.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "core/fatal.h"
#include "engine/engine_task.h"
#include "engine/proxy_head.h"
#include "engine/spare_pool.h"
#include "proto/dial.h"
#include "stream/deadline.h"
#include "stream/one_thread_loop.h"
#include "stream/relay.h"
#include "stream/tcp.h"

namespace quillon {

namespace {

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The client's relay buffer also holds the request head while it is read.
static_assert(k_relay_buffer_size >= k_max_http_head, "the head is read into the relay buffer");
// Handshake reads take what has arrived, up to this much at a time.
constexpr std::size_t k_head_read_size = 1024;

// Everything one connection owns, in one allocation. Both relay directions hold it, so
// neither outlives what it touches.
struct ProxyConnection {
    // User-provided, so the buffers are left uninitialised: an idle connection keeps only
    // the pages it has touched.
    ProxyConnection(StreamPtr c, asio::any_io_executor ex) : client(std::move(c)), join(ex) {}

    StreamPtr client;
    StreamPtr tunnel;
    asio::steady_timer join;  // wakes the first direction when the second has ended
    bool down_done = false;
    std::shared_ptr<DrainLimit> drain;  // while the client is drained
    std::size_t head_filled = 0;  // bytes of `up` read during the handshake
    std::size_t sent_with_request = 0;  // bytes of `up` the tunnel's request carried, from early_at on
    std::byte up[k_relay_buffer_size];    // client to tunnel
    std::byte down[k_relay_buffer_size];  // tunnel to client
};

using ConnectionPtr = std::shared_ptr<ProxyConnection>;

// What a client asked for, once its request has been read and answered.
struct ProxyRequest {
    TargetAddress target;
    std::size_t early_at = 0;  // the client's bytes from here to `head_filled` came after the request
    std::optional<HttpForwardRequest> forward;  // a plain http:// request, answered by its server only
};

// A forwarded request's body, as the client's direction passes it.
class ForwardedBody final : public RelayLimit {
public:
    explicit ForwardedBody(const HttpBodyFraming& framing) : body_(framing) {}
    std::size_t take(ConstByteSpan bytes) override { return body_.take(bytes); }
    bool ended() const override { return body_.ended(); }
    bool failed() const override { return body_.failed(); }

private:
    HttpBodyEnd body_;
};

void report_exception(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        report_current_exception();
    }
}

Error lost_client() { return Error::eof("proxy: client closed"); }

// Reads what has arrived into the head buffer; false at end of stream or on an error.
Task<bool> read_head_more(ProxyConnection& c) {
    const std::size_t room = std::min(k_head_read_size, k_relay_buffer_size - c.head_filled);
    auto n = co_await c.client->read(ByteSpan(c.up + c.head_filled, room));
    if (!n || *n == 0) co_return false;
    c.head_filled += *n;
    co_return true;
}

Task<Status> write_reply(Stream& stream, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = co_await stream.write(bytes.subspan(done));
        if (!n) co_return n.take_error();
        if (*n == 0) co_return Error::other("proxy: write took no bytes");
        done += *n;
    }
    co_return Status{};
}

Task<Status> write_reply(Stream& stream, std::string_view text) {
    co_return co_await write_reply(stream, as_bytes(text));
}

// Reads and drops what the client still sends until it ends, or until the drain limit has
// passed since the answer was handed over (see k_relay_drain_limit); until then the client
// may still be taking the answer, however long that takes. On the connection's executor,
// which the limit's timer and copy_down's completion share.
Task<void> drain_client(ConnectionPtr c, std::chrono::milliseconds limit) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto state = std::make_shared<DrainLimit>(ex, limit);
    c->drain = state;
    if (c->down_done) DrainLimit::start(state);
    Task<void> draining = drain_until_end(*c->client, c->up, state);
    co_await std::move(draining);
    c->drain.reset();
}

Task<void> copy_down(ConnectionPtr c, std::shared_ptr<TrafficCounters> traffic) {
    (void)co_await copy_direction(*c->tunnel, *c->client, c->down, 0, 0, traffic->down, nullptr);
}

// The server's answer to a forwarded request: interim heads pass as they are, the final head
// as forwarded_response_head makes it (the client is to send its next request on a new
// connection), everything after it as usual. What does not read as a head (not HTTP/1.x, a
// buffer long without its end, or cut short) passes as it is.
Task<void> copy_response(ConnectionPtr c, std::shared_ptr<TrafficCounters> traffic) {
    std::atomic<std::uint64_t>& counter = traffic->down;
    std::size_t filled = 0;
    std::size_t pending_at = 0;
    bool open = true;
    for (;;) {
        const HttpResponseHead head = forwarded_response_head(HeadBytes(c->down, filled));
        if (head.kind == HttpResponseHead::Kind::need_more && filled < k_relay_buffer_size) {
            auto n = co_await c->tunnel->read(ByteSpan(c->down + filled, k_relay_buffer_size - filled));
            open = n && *n > 0;
            if (open) {
                filled += *n;
                continue;
            }
        }
        if (head.kind == HttpResponseHead::Kind::interim || head.kind == HttpResponseHead::Kind::final) {
            counter += head.length;
            ConstByteSpan sent(c->down, head.length);
            if (head.kind == HttpResponseHead::Kind::final) sent = as_bytes(head.head);
            if (Status s = co_await write_all(*c->client, sent); !s) {
                (void)co_await c->client->shutdown();
                co_return;
            }
            if (head.kind == HttpResponseHead::Kind::final) {
                pending_at = head.length;
                break;
            }
            std::memmove(c->down, c->down + head.length, filled - head.length);
            filled -= head.length;
            continue;
        }
        break;
    }
    if (open) {
        (void)co_await copy_direction(*c->tunnel, *c->client, c->down, pending_at, filled - pending_at, counter,
                                      nullptr);
        co_return;
    }
    counter += filled;
    (void)co_await write_all(*c->client, ConstByteSpan(c->down, filled));
    (void)co_await c->client->shutdown();
}

// The tunnel for one connection. The dial may be abandoned at its limit and finish later, so
// it keeps its own copies of everything it uses.
Task<Result<StreamPtr>> open_tunnel(TunnelDialer dialer, std::shared_ptr<const ServerConfig> server,
                                    TargetAddress target) {
    Result<StreamPtr> tunnel = Error::other("proxy: no dialer");
    if (dialer) {
        tunnel = co_await dialer(*server, target);
    } else {
        tunnel = co_await dial(*server, target);
    }
    co_return tunnel;
}

// The tunnel in the program's two stages: the transport from a warm spare when there is one,
// else dialled now; then the request, carrying the client's bytes that have arrived by then
// (with early data, inside the WebSocket upgrade). A spare that fails there (the server reset
// it meanwhile) is dropped and the transport dialled again: whatever of the request the failed
// connection carried, the destination saw at most a connection that broke off.
Task<Result<StreamPtr>> open_tunnel_in_stages(ConnectionPtr c, std::shared_ptr<SparePool> spares,
                                              std::shared_ptr<const ServerConfig> server, TargetAddress target,
                                              std::size_t early_at, bool carry_first) {
    // This connection's loop is the client socket's. A spare may come from another loop's
    // connection, and moves here.
    const asio::any_io_executor home = c->client->get_executor();
    StreamPtr spare = spares ? spares->take(server, home) : nullptr;
    if (spare && !spare->rehome(home)) spare.reset();
    const bool from_spare = spare != nullptr;
    Result<StreamPtr> transport = Error::other("proxy: no transport");
    if (from_spare) {
        transport = std::move(spare);
    } else {
        transport = co_await dial_transport(*server);
    }
    if (!transport) co_return transport.take_error();
    std::size_t first_end = early_at;
    if (carry_first) {
        c->head_filled += c->client->read_arrived(ByteSpan(c->up + c->head_filled, k_relay_buffer_size - c->head_filled));
        first_end = c->head_filled;
    }
    const ConstByteSpan first(c->up + early_at, first_end - early_at);
    Result<StreamPtr> tunnel = co_await dial_request(std::move(*transport), *server, target, first);
    if (!tunnel && from_spare) {
        Result<StreamPtr> again = co_await dial_transport(*server);
        if (!again) co_return again.take_error();
        tunnel = co_await dial_request(std::move(*again), *server, target, first);
    }
    if (tunnel) c->sent_with_request = first_end - early_at;
    co_return tunnel;
}

// The client has seen its success reply (a forwarded request has none: its head goes into
// the tunnel first); the bytes from `early_at` to the end of what the handshake read follow.
Task<Status> relay(ConnectionPtr c, const LocalProxyContext& context, ProxyRequest request) {
    // Read once per connection: a later change of the upstream leaves this relay alone.
    const std::shared_ptr<const ServerConfig> server = context.upstream->get();
    if (!server) co_return Error::other("not connected");

    Task<Result<StreamPtr>> dialing =
        context.dialer ? open_tunnel(context.dialer, server, request.target)
                       : open_tunnel_in_stages(c, context.spares, server, request.target, request.early_at,
                                               !request.forward);
    std::string timeout_text = "proxy: dial timeout";
    Result<StreamPtr> tunnel = co_await with_deadline(context.dial_limit, std::move(dialing), std::move(timeout_text));
    if (!tunnel) co_return tunnel.take_error();
    c->tunnel = std::move(*tunnel);
    // Sent with the request: counted as read now, and not sent again.
    context.traffic->up += c->sent_with_request;
    request.early_at += c->sent_with_request;
    std::optional<ForwardedBody> body;
    if (request.forward) {
        // The client's head is its traffic too, though the server gets it rewritten.
        context.traffic->up += request.early_at;
        if (Status s = co_await write_all(*c->tunnel, as_bytes(request.forward->head)); !s) co_return s;
        body.emplace(request.forward->body);
    }

    // Both directions run on this connection's executor; the second as a task of its own.
    auto ex = co_await asio::this_coro::executor;
    c->join.expires_at(asio::steady_timer::time_point::max());
    Task<void> down = body ? copy_response(c, context.traffic) : copy_down(c, context.traffic);
    // The completion runs there too, and comes even when the task failed.
    asio::co_spawn(ex, std::move(down), [c](std::exception_ptr failure) {
        c->down_done = true;
        c->join.cancel();
        if (c->drain) DrainLimit::start(c->drain);
        if (failure) report_exception(failure);
    });
    RelayLimit* const body_end = body ? &*body : nullptr;
    const CopyEnd end = co_await copy_direction(*c->client, *c->tunnel, c->up, request.early_at,
                                                c->head_filled - request.early_at, context.traffic->up,
                                                body_end);
    // The client's side drains once the tunnel takes no more of it (a server that answers and
    // closes while the client is still sending, say; or a forwarded request has passed and
    // what follows is another one, which no server gets on this connection).
    if (end != CopyEnd::read_ended) {
        Task<void> draining = drain_client(c, context.drain_limit);
        co_await std::move(draining);
    }
    // Only now: some proxy servers drop the answer as soon as their client half-closes.
    if (end == CopyEnd::request_sent) (void)co_await c->tunnel->shutdown();
    while (!c->down_done) co_await c->join.async_wait(k_tuple);
    c->tunnel.reset();
    c->client.reset();
    co_return Status{};
}

Task<Result<ProxyRequest>> read_socks5_request(ConnectionPtr c) {
    const auto head = [&c](std::size_t from) { return HeadBytes(c->up + from, c->head_filled - from); };

    std::optional<std::size_t> greeting;
    while (!(greeting = socks5_greeting_length(head(0)))) {
        if (!co_await read_head_more(*c)) co_return lost_client();
    }
    if (Status s = co_await write_reply(*c->client, k_socks5_method_choice); !s) co_return s.take_error();

    Socks5Request request;
    for (;;) {
        request = parse_socks5_request(head(*greeting));
        if (request.status == HeadParse::failed) co_return Error::invalid_data(std::string(k_bad_atyp));
        if (request.status == HeadParse::complete) break;
        if (!co_await read_head_more(*c)) co_return lost_client();
    }
    if (request.command != k_socks5_cmd_connect) {
        (void)co_await write_reply(*c->client, k_socks5_refusal_reply);
        co_return Error::unsupported("proxy: socks5 command " + std::to_string(request.command));
    }
    // Answered before the tunnel exists: the client's first bytes wait in its socket.
    if (Status s = co_await write_reply(*c->client, k_socks5_success_reply); !s) co_return s.take_error();
    ProxyRequest out{std::move(request.target), *greeting + request.length, std::nullopt};
    co_return out;
}

Task<Result<ProxyRequest>> read_http_request(ConnectionPtr c) {
    std::size_t searched = 0;
    std::optional<std::size_t> head_end;
    while (!(head_end = find_http_head_end(HeadBytes(c->up, c->head_filled), searched))) {
        // A full buffer without the blank line means a head of more than the limit.
        if (c->head_filled >= k_max_http_head) co_return Error::invalid_data(std::string(k_http_head_too_large));
        searched = c->head_filled;
        if (!co_await read_head_more(*c)) co_return lost_client();
    }
    const HttpConnectRequest request = parse_http_connect_head(HeadBytes(c->up, *head_end));
    if (!request.is_connect) {
        // While connected the system's proxy settings send plain http:// requests here too.
        if (auto forward = parse_http_forward_head(HeadBytes(c->up, *head_end))) {
            ProxyRequest out{forward->target, *head_end, std::move(*forward)};
            co_return out;
        }
        (void)co_await write_reply(*c->client, k_http_method_not_allowed_reply);
        co_return Error::unsupported("proxy: method not allowed");
    }
    if (Status s = co_await write_reply(*c->client, k_http_established_reply); !s) co_return s.take_error();
    // Bytes that came with the head (a TLS hello, say) are the start of the client's
    // stream: they go through the tunnel first.
    ProxyRequest out{request.target, *head_end, std::nullopt};
    co_return out;
}

// The whole request, read and answered (a forwarded one is answered by its server).
Task<Result<ProxyRequest>> read_request(ConnectionPtr c) {
    if (!co_await read_head_more(*c)) co_return lost_client();
    // Named before the wait: g++ 12 mishandles a conditional inside co_await (stream/stream.h).
    Task<Result<ProxyRequest>> reading = c->up[0] == k_socks5_version ? read_socks5_request(c) : read_http_request(c);
    Result<ProxyRequest> request = co_await std::move(reading);
    co_return request;
}

}  // namespace

Task<Status> serve_proxy_connection(StreamPtr client, std::shared_ptr<const LocalProxyContext> context) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<ProxyConnection>(std::move(client), ex);
    // One limit for the whole request, however the client spreads it. Past it the reading is
    // abandoned (and cancelled); it holds the connection only until it has ended.
    Task<Result<ProxyRequest>> reading = read_request(c);
    std::string timeout_text = "proxy: head timeout";
    Result<ProxyRequest> request =
        co_await with_deadline(context->head_limit, std::move(reading), std::move(timeout_text));
    if (!request) co_return request.take_error();
    Task<Status> relaying = relay(c, *context, std::move(*request));
    co_return co_await std::move(relaying);
}

Task<void> run_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<const LocalProxyContext> context) {
    for (;;) {
        const asio::any_io_executor home =
            context->connection_executor ? context->connection_executor() : listener.get_executor();
        auto [ec, socket] = co_await listener.async_accept(home, k_tuple);
        if (ec) {
            asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(k_tuple);
            continue;
        }
        auto serve = [](StreamPtr client, std::shared_ptr<const LocalProxyContext> ctx) -> Task<void> {
            (void)co_await serve_proxy_connection(std::move(client), std::move(ctx));
        };
        spawn_engine_task(serial_executor(home), serve(make_tcp_stream(std::move(socket)), context));
    }
}

}  // namespace quillon
