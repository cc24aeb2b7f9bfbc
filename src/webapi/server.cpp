// The accept loop on "tarn-webapi" and one request per connection on "tarn-http".
#include <openssl/rand.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/app_log.h"
#include "core/fatal.h"
#include "core/message_box.h"
#include "core/platform.h"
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

// Both limits bound a single system call, not the whole request, so a request that arrives in
// pieces may take longer in total.
constexpr auto k_receive_timeout = 35000ms;
constexpr auto k_send_timeout = 10000ms;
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

// Handles one request in a fixed order: time-outs, head, Host, token, body, answer. A refused
// request is answered before the rest of its body is read, so it costs no body buffer. Returning
// early without a reply simply lets the connection close once its last owner is gone.
void handle_connection(ApiContext& context, HttpConnection& connection) {
    connection.set_timeouts(k_receive_timeout, k_send_timeout);
    char chunk[k_request_read_chunk];

    RequestHeadReader reader;
    while (true) {
        // The state is asked before each read, so a finished head never waits for bytes the client
        // will not send. Because a read happens only while the head is within its limit, the
        // buffer grows to at most 32768 + 4096 = 36864 bytes.
        const auto state = reader.state();
        if (state == RequestHeadReader::State::complete) break;
        if (state == RequestHeadReader::State::too_long) return;
        const auto got = connection.read_some(chunk, sizeof chunk);
        if (got.status != HttpConnection::ReadStatus::data) return;
        reader.append({chunk, got.size});
    }

    const RequestHead head = parse_request_head(reader.head());
    const auto send = [&](HttpStatus status, std::string_view type, std::string_view body) {
        connection.write_all(build_response(status, type, body));
    };
    // Host comes first: a browser that reached this port under a foreign name sends that name
    // here, and is refused whatever its query holds.
    if (!head.host_ok) return send(HttpStatus::forbidden, k_type_json, k_bad_host_body);
    if (route_needs_token(head.method, head.path) && !query_token_matches(head.query, context.token)) {
        return send(HttpStatus::forbidden, k_type_json, k_bad_token_body);
    }

    // parse_request_head has already capped the value at k_max_request_body, so the cast loses
    // nothing and the body below cannot exceed that size.
    const auto length = static_cast<std::size_t>(head.content_length);
    // The read that completed the head may have brought body bytes along. They are taken from the
    // reader first, cut to the declared length, since they will not arrive from the socket again.
    std::string body(reader.rest().substr(0, length));
    while (body.size() < length) {
        const auto got = connection.read_some(chunk, sizeof chunk);
        if (got.status == HttpConnection::ReadStatus::failed) return;
        // A client that stops sending early still gets an answer, based on the shorter body; a
        // failed or timed-out read ends the request without one.
        if (got.status == HttpConnection::ReadStatus::end) break;
        // Drops surplus bytes: with a length of 10 and 4 already held, a read of 20 adds 6.
        body.append(chunk, std::min(got.size, length - body.size()));
    }

    const Reply reply = answer(context, head, body);
    send(reply.status, reply.type, reply.body);
}

void accept_loop(const std::shared_ptr<ApiContext>& context, asio::io_context& io, tcp::acceptor& acceptor) {
    while (true) {
        // A new socket for each pass, because the previous one was moved into its connection.
        tcp::socket socket(io);
        if (accept_connection(acceptor, socket)) {
            std::this_thread::sleep_for(k_accept_retry_pause);
            continue;
        }
        try {
            // The thread is detached, so it holds its own references to the context and
            // connection. The shared_ptr also lets the lambda's const call operator reach a
            // connection it can modify.
            std::thread([context, connection = std::make_shared<HttpConnection>(std::move(socket))] {
                platform::set_current_thread_name("tarn-http");
                run_task_root([&] { handle_connection(*context, *connection); });
            }).detach();
        } catch (const std::system_error&) {
            // The connection was closed with the thread's callable; nothing else to do.
        }
    }
}

}  // namespace

std::shared_ptr<ApiContext> start_webapi(std::shared_ptr<EngineShared> engine,
                                         std::shared_ptr<SharedSettings> settings,
                                         CommandSender commands, bool auto_connect) {
    auto context = std::make_shared<ApiContext>(make_api_token(), std::move(engine), std::move(settings),
                                                std::move(commands), auto_connect);

    // Only blocking calls are made on these; the context is never run.
    auto io = std::make_shared<asio::io_context>();
    auto acceptor = std::make_shared<tcp::acceptor>(*io);
    asio::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    // Each later step runs only while ec is clear, so the first failure is the one reported below.
    ec = open_listener(*acceptor);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    // The endpoint asked for port 0, so the number the system chose is known only after binding.
    if (!ec) port = acceptor->local_endpoint(ec).port();
    if (ec) {
        const std::string error = ec.message();
        AppLog::log("webapi: bind failed: " + error);
        show_error_box("Quillon", "Failed to start the local UI server.\n" + error);
        return context;
    }

    // Stored before the function returns, so page_address called afterwards yields a usable
    // address. The listener is already queueing connections, even if the accept thread has not run
    // yet.
    context->port.store(port);
    AppLog::log("webapi: listening on 127.0.0.1:" + std::to_string(port) + " (token ok)");
    try {
        // io and acceptor are captured as shared pointers because this function returns while the
        // loop keeps using them.
        std::thread([context, io, acceptor] {
            platform::set_current_thread_name("tarn-webapi");
            run_task_root([&] { accept_loop(context, *io, *acceptor); });
        }).detach();
    } catch (const std::system_error&) {
        fail_internal("spawn webapi thread", __FILE__, __LINE__);
    }
    return context;
}

}  // namespace quillon
