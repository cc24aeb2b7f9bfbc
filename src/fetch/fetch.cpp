#include "fetch/fetch.h"

#include <utility>

#include "core/utf8.h"
#include "fetch/http_codec.h"
#include "stream/deadline.h"
#include "stream/tcp.h"
#include "tls/tls.h"

namespace quillon {
namespace {

Error truncated(const std::string& why) { return Error::eof(std::string(k_truncated_download) + " (" + why + ")"); }

// Owns everything it touches: the overall limit may abandon it half-way.
Task<Result<std::string>> download(SourceUrl target, TrustStore trust) {
    auto tcp = co_await tcp_connect(target.host, target.port, k_source_connect_limit);
    if (!tcp) {
        // tcp_connect names its own limit; this one is the download's.
        if (tcp.error().kind == ErrorKind::timeout && tcp.error().text == "tcp connect timeout")
            co_return Error::timeout("connect timeout");
        co_return tcp.take_error();
    }
    // Verified against the anchors, never AcceptAny: the list decides where tunnels go.
    auto tls = co_await with_deadline(k_source_tls_limit,
                                      tls_connect(std::move(*tcp), target.host, false, std::move(trust)),
                                      std::string("tls timeout"));
    if (!tls) co_return tls.take_error();
    Stream& stream = **tls;

    const std::string request = source_request(target);
    if (auto sent = co_await write_all(stream, as_bytes(request)); !sent) co_return sent.take_error();
    if (auto flushed = co_await stream.flush(); !flushed) co_return flushed.take_error();

    std::string response;
    response.reserve(4 * k_source_read_piece);
    bool ended = false;  // by the server, not by the cap
    while (response.size() <= k_source_response_cap) {
        const std::size_t at = response.size();
        response.resize(at + k_source_read_piece);
        auto n = co_await stream.read(ByteSpan(reinterpret_cast<std::byte*>(response.data() + at), k_source_read_piece));
        if (!n) co_return n.take_error();
        response.resize(at + *n);
        if (*n == 0) {
            ended = true;
            break;
        }
    }

    auto body = http_response_body(response);
    if (!body) co_return body.take_error();
    // Whoever can drop packets can end the connection early: a list cut short is not a list.
    // A download stopped at the cap is parsed as it is, as ever.
    if (ended && !body->cut.empty()) co_return truncated(body->cut);
    if (ended && !body->framed && !tls_close_notify_received(stream)) co_return truncated("no close_notify");
    co_return utf8_lossy(body->bytes);
}

}  // namespace

Task<Result<std::string>> fetch_source(std::string url, TrustStore trust) {
    auto target = split_source_url(url);
    if (!target) co_return Error::unsupported("only https");
    co_return co_await with_deadline(k_source_fetch_limit, download(std::move(*target), std::move(trust)),
                                     std::string("source fetch timeout"));
}

bool is_truncated_download(const Error& error) {
    return error.kind == ErrorKind::end_of_file && error.text.starts_with(k_truncated_download);
}

}  // namespace quillon
