// Every connection's reading and writing on "tarn-webapi", the answers that take the token
// on a "tarn-http" thread each.
#include <openssl/rand.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/app_log.h"
#include "core/fatal.h"
#include "core/message_box.h"
#include "core/platform.h"
#include "engine/engine_task.h"
#include "webapi/actions.h"
#include "webapi/assets.h"
#include "webapi/events.h"
#include "webapi/http_head.h"
#include "webapi/socket_io.h"
#include "webapi/webapi.h"

namespace quillon {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How connections are held. The listener is open to every program on the machine, so what
// comes before the token must cost little, and no client may keep the page out:
// - A connection that has not shown the token yet costs one socket and its head buffer on
//   the one "tarn-webapi" thread, never a thread of its own. At most k_api_max_waiting of
//   them are kept; when one more arrives, the one that has waited longest is closed. The page
//   sends its whole head right after connecting and is out of this group within a turn of the
//   loop, so only connections that hold their head back grow old: a program that opens many
//   to lock the page out only pushes out its own. (Refusing the newcomer instead would let
//   it keep the page out with k_api_max_waiting idle sockets.)
// - A connection whose head carries the token is admitted: it leaves that group and gets a
//   "tarn-http" thread for its answer (a long-poll holds one for up to 15 s). At most
//   k_api_max_admitted are admitted at once; beyond that a connection is closed as soon as
//   its head is read. Only a holder of the token can fill them, and it can do all the page can.
// - A request must be read within k_api_request_limit of its accept, head and body together,
//   and a reply written within k_send_limit, however slowly the bytes trickle.
constexpr auto k_send_limit = 10s;
// After a failed accept (out of descriptors, say) the pending connection is still there,
// so accepting again at once would spin; a short pause lets connections end first.
constexpr auto k_accept_retry_pause = 50ms;

// 128 bits from the operating system's seeded generator, as 32 lower-case hex digits.
std::string make_api_token() {
    unsigned char random[16];
    QUILLON_ASSERT(RAND_bytes(random, sizeof random) == 1, "webapi token");
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (unsigned char byte : random) {
        // High half first: the byte 0xA7 becomes "a7", so 16 bytes fill the 32 reserved
        // characters.
        token.push_back(k_hex[byte >> 4]);
        token.push_back(k_hex[byte & 0x0F]);
    }
    return token;
}

struct Reply {
    HttpStatus status = HttpStatus::ok;
    // A view, not a copy: it must refer to text that outlives the reply, such as the k_type
    // constants. The body is owned because it is often built for the request.
    std::string_view type = k_type_json;
    std::string body;
};

Reply json_reply(HttpStatus status, std::string body) { return {status, k_type_json, std::move(body)}; }

// Makes no access checks of its own; handle_connection has to settle the Host and token first. The
// body matters only to the log and action routes.
Reply answer(ApiContext& context, const RequestHead& head, std::string_view body) {
    const Route route = route_request(head.method, head.path);
    switch (route.kind) {
        case RouteKind::page: return {HttpStatus::ok, k_type_html, rewrite_page(embedded::page_html(), context.token)};
        case RouteKind::app_js: return {HttpStatus::ok, k_type_script, std::string(embedded::app_js())};
        case RouteKind::i18n_js: return {HttpStatus::ok, k_type_script, std::string(embedded::i18n_js())};
        case RouteKind::favicon: return {HttpStatus::ok, k_type_png, std::string(embedded::icon_png())};
        // May hold this thread while it waits for an event, which is why each connection runs on a
        // thread of its own.
        case RouteKind::events: return json_reply(HttpStatus::ok, wait_for_event(context));
        case RouteKind::log:
            log_page_line(body);
            return json_reply(HttpStatus::ok, R"({"ok":true})");
        case RouteKind::action: return json_reply(HttpStatus::ok, run_action(context, route.action, body));
        case RouteKind::not_found: break;
    }
    return json_reply(HttpStatus::not_found, std::string(k_not_found_body));
}

// One accepted connection; everything here is touched on the "tarn-webapi" thread only.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

    tcp::socket socket;
    // Closes the socket when the current limit passes, which ends whatever step waits on it.
    asio::steady_timer watchdog;
    std::list<Connection*>::iterator waiting_at;  // valid while `waiting`
    bool waiting = false;
    bool admitted = false;
};

void close_connection(Connection& c) {
    asio::error_code ignored;
    c.socket.close(ignored);
}

void limit_until(const std::shared_ptr<Connection>& c, Clock::time_point until) {
    c->watchdog.expires_at(until);
    c->watchdog.async_wait([weak = std::weak_ptr<Connection>(c)](const asio::error_code& ec) {
        if (ec) return;
        if (const auto alive = weak.lock()) close_connection(*alive);
    });
}

// The two groups of connections described at the top.
class ConnectionSlots {
public:
    void enter_waiting(Connection& c) {
        if (waiting_.size() >= k_api_max_waiting) {
            Connection& oldest = *waiting_.front();
            leave(oldest);
            close_connection(oldest);
        }
        c.waiting_at = waiting_.insert(waiting_.end(), &c);
        c.waiting = true;
    }

    // False when all admitted slots are taken.
    bool admit(Connection& c) {
        if (admitted_ >= k_api_max_admitted) return false;
        leave(c);
        c.admitted = true;
        ++admitted_;
        return true;
    }

    void leave(Connection& c) {
        if (c.waiting) waiting_.erase(c.waiting_at);
        c.waiting = false;
        if (c.admitted) --admitted_;
        c.admitted = false;
    }

private:
    std::list<Connection*> waiting_;  // oldest first
    std::size_t admitted_ = 0;
};

// True when the head is complete; false when it is too long, or the peer closed or went
// quiet past the limit.
Task<bool> read_head(Connection& c, RequestHeadReader& reader) {
    char chunk[k_request_read_chunk];
    while (true) {
        const auto state = reader.state();
        if (state == RequestHeadReader::State::complete) co_return true;
        if (state == RequestHeadReader::State::too_long) co_return false;
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(chunk), k_tuple);
        if (ec) co_return false;
        reader.append({chunk, n});
    }
}

// The declared body, starting with what came with the head. An early end of stream ends it
// short; false on a failed read (the limit included).
Task<bool> read_body(Connection& c, std::string_view early, std::size_t length, std::string& body) {
    body.assign(early.substr(0, length));
    char chunk[k_request_read_chunk];
    while (body.size() < length) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(chunk), k_tuple);
        if (ec == asio::error::eof) co_return true;
        if (ec) co_return false;
        body.append(chunk, std::min(n, length - body.size()));
    }
    co_return true;
}

Task<void> send_reply(const std::shared_ptr<Connection>& c, HttpStatus status, std::string_view type,
                      std::string_view body) {
    limit_until(c, Clock::now() + k_send_limit);
    const std::string bytes = build_response(status, type, body);
    (void)co_await asio::async_write(c->socket, asio::buffer(bytes), k_tuple);
}

// The answer from a "tarn-http" thread of its own, handed back to this thread; nothing when
// the thread cannot be started or the answer failed (which is reported).
Task<std::optional<Reply>> answer_on_thread(std::shared_ptr<ApiContext> context, RequestHead head,
                                            std::string body) {
    struct Handoff {
        explicit Handoff(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
        asio::steady_timer wake;
        std::optional<Reply> reply;
        bool done = false;
    };
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto handoff = std::make_shared<Handoff>(ex);
    try {
        std::thread([ex, handoff, context = std::move(context), head = std::move(head), body = std::move(body)] {
            platform::set_current_thread_name("tarn-http");
            std::optional<Reply> reply;
            run_task_root([&] { reply = answer(*context, head, body); });
            // The hand-off state is touched on the loop's thread only.
            asio::post(ex, [handoff, reply = std::move(reply)]() mutable {
                handoff->reply = std::move(reply);
                handoff->done = true;
                handoff->wake.cancel();
            });
        }).detach();
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    while (!handoff->done) (void)co_await handoff->wake.async_wait(k_tuple);
    co_return std::move(handoff->reply);
}

Task<void> serve(std::shared_ptr<ApiContext> context, std::shared_ptr<ConnectionSlots> slots,
                 std::shared_ptr<Connection> c) {
    struct Leave {
        ConnectionSlots& slots;
        Connection& c;
        ~Leave() { slots.leave(c); }
    } leave{*slots, *c};
    limit_until(c, Clock::now() + k_api_request_limit);

    RequestHeadReader reader;
    if (!co_await read_head(*c, reader)) co_return;
    RequestHead head = parse_request_head(reader.head());
    if (!head.host_ok) {
        co_await send_reply(c, HttpStatus::forbidden, k_type_json, k_bad_host_body);
        co_return;
    }
    const bool needs_token = route_needs_token(head.method, head.path);
    if (needs_token && !query_token_matches(head.query, context->token)) {
        co_await send_reply(c, HttpStatus::forbidden, k_type_json, k_bad_token_body);
        co_return;
    }
    if (needs_token && !slots->admit(*c)) co_return;

    std::string body;
    const auto length = static_cast<std::size_t>(head.content_length);
    if (!co_await read_body(*c, reader.rest(), length, body)) co_return;

    std::optional<Reply> reply;
    if (needs_token) {
        // No limit while the answer is worked out: a long-poll takes its 15 s.
        c->watchdog.cancel();
        Task<std::optional<Reply>> answered = answer_on_thread(context, std::move(head), std::move(body));
        reply = co_await std::move(answered);
    } else {
        reply = answer(*context, head, body);  // the icon, from memory: nothing to wait for
    }
    if (reply) co_await send_reply(c, reply->status, reply->type, reply->body);
}

Task<void> accept_loop(std::shared_ptr<ApiContext> context, std::shared_ptr<tcp::acceptor> acceptor) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto slots = std::make_shared<ConnectionSlots>();
    while (true) {
        tcp::socket socket(ex);
        if (co_await accept_connection(*acceptor, socket)) {
            asio::steady_timer pause(ex, k_accept_retry_pause);
            (void)co_await pause.async_wait(k_tuple);
            continue;
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        slots->enter_waiting(*c);
        spawn_engine_task(ex, serve(context, slots, std::move(c)));
        // The connections accepted so far read what has arrived before the next accept, so
        // that a burst of new ones cannot push out one whose head is already here.
        co_await asio::post(ex, asio::use_awaitable);
    }
}

}  // namespace

std::shared_ptr<ApiContext> start_webapi(std::shared_ptr<EngineShared> engine,
                                         std::shared_ptr<SharedSettings> settings,
                                         CommandSender commands, bool auto_connect) {
    auto context = std::make_shared<ApiContext>(make_api_token(), std::move(engine), std::move(settings),
                                                std::move(commands), auto_connect);

    // Run by "tarn-webapi" alone: every socket of the server is served on that one thread.
    auto io = std::make_shared<asio::io_context>(1);
    auto acceptor = std::make_shared<tcp::acceptor>(*io);
    asio::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    ec = open_listener(*acceptor);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    if (!ec) port = acceptor->local_endpoint(ec).port();
    if (ec) {
        const std::string error = ec.message();
        AppLog::log("webapi: bind failed: " + error);
        show_error_box("Quillon", "Failed to start the local UI server.\n" + error);
        return context;
    }

    context->port.store(port);
    AppLog::log("webapi: listening on 127.0.0.1:" + std::to_string(port) + " (token ok)");
    try {
        std::thread([context, io, acceptor] {
            platform::set_current_thread_name("tarn-webapi");
            run_task_root([&] {
                spawn_engine_task(io->get_executor(), accept_loop(context, acceptor));
                io->run();
            });
        }).detach();
    } catch (const std::system_error&) {
        fail_internal("spawn webapi thread", __FILE__, __LINE__);
    }
    return context;
}

}  // namespace quillon
