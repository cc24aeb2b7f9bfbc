#include "stream/tcp.h"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#ifdef __linux__
#include <poll.h>
#endif
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "stream/deadline.h"
#include "stream/read_batching.h"
#include "stream/resolve.h"

namespace quillon {
namespace {

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);


class TcpStream final : public Stream
#ifdef __linux__
    , public KernelStream
#endif
{
public:
    // `protocol`, when the caller knows it, spares rehome() a look-up.
    explicit TcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp> protocol = std::nullopt)
        : socket_(std::move(socket)), batching_(socket_), protocol_(protocol) {
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        read_.allowed = write_.allowed = make_non_blocking(socket_);
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        asio::error_code ec;
        std::size_t n = 0;
        if (read_.in_place()) n = receive_now(buf, 0, ec);
        if (!read_.done_in_place(ec)) {
            // The read after the wait is done in place, which only a non-blocking socket allows.
            if (read_.allowed && batching_.on()) {
                do {
                    ec = co_await wait_for_batch();
                    if (!ec) n = receive_now(buf, 0, ec);
                } while (ec == asio::error::would_block);
            } else {
                std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), k_tuple);
            }
        }
        read_.ready = !ec && n == buf.size();  // a full buffer: more is probably waiting
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return error_from_code(ec);
        batching_.received(n);
        co_return n;
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return send(buf, 0); }

    std::size_t read_arrived(ByteSpan buf) override {
        if (!read_.allowed || buf.empty()) return 0;
        asio::error_code ec;
        const std::size_t n = receive_now(buf, 0, ec);
        if (ec) return 0;
        batching_.received(n);
        return n;
    }

    bool rehome(const asio::any_io_executor& executor) override {
        if (socket_.get_executor() == executor) return true;
        if (batching_.started() || !read_.allowed) return false;
        asio::error_code ec;
        if (!protocol_) {
            const asio::ip::tcp::endpoint local = socket_.local_endpoint(ec);
            if (ec) return false;
            protocol_ = local.protocol();
        }
        // Not every system lets a socket leave its loop (Windows does not): it then stays.
        const auto fd = socket_.release(ec);
        if (ec) return false;
        asio::ip::tcp::socket moved(executor);
        moved.assign(*protocol_, fd, ec);
        const bool non_blocking = !ec && make_non_blocking(moved);
        socket_ = std::move(moved);
        return non_blocking;
    }

    bool closed_by_peer() override {
#ifdef __linux__
        // Seen even behind bytes not read yet (a TLS server's closing alert, say).
        pollfd p{socket_.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
#else
        if (!read_.allowed) return false;
        std::byte probe{};
        asio::error_code ec;
        const std::size_t n = receive_now(ByteSpan(&probe, 1), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block) return false;
        return ec || n == 0;
#endif
    }

#ifdef MSG_MORE
    // The kernel holds back the last part of a segment until a send without the flag (or
    // enough bytes to fill the segment) comes: a relay that has several pieces at hand sends
    // them as large segments, not one small one per piece.
    Task<Result<std::size_t>> write_more(ConstByteSpan buf) override { return send(buf, MSG_MORE); }
#endif

    Task<Status> flush() override { co_return Status{}; }

    Task<Status> shutdown() override {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return error_from_code(ec);
        co_return Status{};
    }

    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

#ifdef __linux__
    KernelStream* kernel_stream() override { return read_.allowed ? this : nullptr; }

    // As read(), with the same tries in place and batching, but into a pipe.
    Task<Result<std::size_t>> splice_in(int pipe, std::size_t max) override {
        asio::error_code ec;
        std::size_t n = 0;
        if (read_.in_place()) n = splice_once(socket_.native_handle(), pipe, max, ec);
        if (!read_.done_in_place(ec)) {
            do {
                if (batching_.on()) {
                    ec = co_await wait_for_batch();
                } else {
                    // A peek of one byte stands for the wait: the event loop tries it again
                    // each time the socket turns readable, so no readiness can slip past unseen.
                    std::byte probe{};
                    std::tie(ec, std::ignore) = co_await socket_.async_receive(
                        asio::buffer(&probe, 1), asio::socket_base::message_peek, k_tuple);
                }
                if (!ec) n = splice_once(socket_.native_handle(), pipe, max, ec);
            } while (ec == asio::error::would_block);
        }
        read_.ready = !ec && n == max;
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return error_from_code(ec);
        batching_.received(n);
        co_return n;
    }

    Result<std::size_t> splice_out(int pipe, std::size_t n) override {
        asio::error_code ec;
        const std::size_t m = splice_once(pipe, socket_.native_handle(), n, ec);
        if (ec == asio::error::would_block) return std::size_t{0};
        if (ec) return error_from_code(ec);
        return m;
    }
#endif

private:
    // Only the operations done in place (receive_now, send_now) are synchronous; they must
    // never block. On Windows the socket is set non-blocking for Asio's own synchronous
    // calls. Elsewhere those calls pass MSG_DONTWAIT, and the descriptor only has to be
    // non-blocking for splice() and Asio's asynchronous operations: a connected socket
    // already is (Asio made it so for the connect), which saves a system call.
    static bool make_non_blocking(asio::ip::tcp::socket& socket) {
        asio::error_code ec;
#ifdef _WIN32
        socket.non_blocking(true, ec);
#else
        if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
#endif
        return !ec;
    }

#ifdef _WIN32
    std::size_t receive_now(ByteSpan buf, asio::socket_base::message_flags flags, asio::error_code& ec) {
        return socket_.receive(asio::buffer(buf.data(), buf.size()), flags, ec);
    }
    std::size_t send_now(ConstByteSpan buf, asio::socket_base::message_flags flags, asio::error_code& ec) {
        return socket_.send(asio::buffer(buf.data(), buf.size()), flags, ec);
    }
#else
    // As Asio's receive and send on a non-blocking socket, errors and end of stream alike.
    std::size_t receive_now(ByteSpan buf, asio::socket_base::message_flags flags, asio::error_code& ec) {
        const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), flags | MSG_DONTWAIT);
        return settle_now(n, buf.size(), ec);
    }
    std::size_t send_now(ConstByteSpan buf, asio::socket_base::message_flags flags, asio::error_code& ec) {
        const ssize_t n =
            ::send(socket_.native_handle(), buf.data(), buf.size(), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        return settle_now(n, 0, ec);
    }
    // `eof_if_zero`: a receive of that many bytes that gives none has met the end of stream.
    static std::size_t settle_now(ssize_t n, std::size_t eof_if_zero, asio::error_code& ec) {
        if (n < 0) {
            ec = asio::error_code(errno, asio::error::get_system_category());
            return 0;
        }
        ec = n == 0 && eof_if_zero > 0 ? asio::error_code(asio::error::eof) : asio::error_code{};
        return static_cast<std::size_t>(n);
    }
#endif

    Task<Result<std::size_t>> send(ConstByteSpan buf, asio::socket_base::message_flags flags) {
        if (buf.empty()) co_return std::size_t{0};
        asio::error_code ec;
        std::size_t n = 0;
        if (write_.in_place()) n = send_now(buf, flags, ec);
        if (!write_.done_in_place(ec))
            std::tie(ec, n) = co_await socket_.async_send(asio::buffer(buf.data(), buf.size()), flags, k_tuple);
        write_.ready = !ec && n == buf.size();  // everything taken: there is room for more
        if (ec) co_return error_from_code(ec);
        co_return n;
    }

    // Waits until a batch is waiting, or the batch's time is up and anything is. An attempt
    // to read first (which the event loop makes for a plain read whenever the last event
    // said readable) would take the few bytes that came after the last read and cost a
    // wake-up each; the readiness the event loop reports honours the socket's low-water mark.
    // It may still be spurious: the caller's read then finds nothing and waits again.
    Task<asio::error_code> wait_for_batch() {
        batching_.waiting();
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, k_tuple);
        batching_.woken();
        co_return ec;
    }

    // A bulk transfer finds its socket ready most of the time. Going through the event loop
    // then costs two polls of it per operation (and on a loop that several threads run, a
    // wake-up of another thread); so an operation is tried in place first when the previous
    // one of its kind suggests the socket is ready (a read that filled its buffer, a write
    // that took all), at most k_in_place_run times in a row, so that a busy connection still
    // lets the other connections of its thread run in between.
    static constexpr int k_in_place_run = 8;
    struct Direction {
        bool allowed = false;  // the socket is non-blocking
        bool ready = false;
        int run = 0;
        bool in_place() const { return allowed && ready && run < k_in_place_run; }
        // Whether an attempt in place (if any) settled the operation, with `ec` its outcome.
        bool done_in_place(asio::error_code& ec) {
            if (in_place() && ec != asio::error::would_block) {
                ++run;
                return true;
            }
            run = 0;
            ec.clear();
            return false;
        }
    };

    asio::ip::tcp::socket socket_;
    ReadBatching batching_;  // after the socket: gone before it closes
    std::optional<asio::ip::tcp> protocol_;
    Direction read_;
    Direction write_;
};

Task<Result<StreamPtr>> connect_in_order(asio::any_io_executor socket_ex,
                                         std::vector<asio::ip::tcp::endpoint> endpoints) {
    if (endpoints.empty()) co_return Error::other("could not resolve to any address");
    asio::error_code last;
    for (const auto& endpoint : endpoints) {
        asio::ip::tcp::socket socket(socket_ex);
        auto [ec] = co_await socket.async_connect(endpoint, k_tuple);
        if (!ec) co_return std::make_unique<TcpStream>(std::move(socket), endpoint.protocol());
        last = ec;
        if (ec == asio::error::operation_aborted) break;
    }
    co_return error_from_code(last);
}


// `socket_ex` is the caller's executor: the socket outlives the deadline's race, which may run
// on a private strand.
Task<Result<StreamPtr>> resolve_and_connect(asio::any_io_executor socket_ex, std::string host,
                                            std::uint16_t port) {
    // An address literal resolves to itself; the resolver would only cost a round through
    // its own thread. (Brackets are never part of a literal here: Asio's parser on Windows
    // takes "[::1]", which the system resolver refuses.)
    if (host.find('[') == std::string::npos) {
        asio::error_code ec;
        const asio::ip::address literal = asio::ip::make_address(host, ec);
        if (!ec) {
            std::vector<asio::ip::tcp::endpoint> endpoints{asio::ip::tcp::endpoint(literal, port)};
            co_return co_await connect_in_order(std::move(socket_ex), std::move(endpoints));
        }
    }
    auto [ec, endpoints] = co_await resolve(std::move(host), port);
    if (ec) co_return error_from_code(ec);
    co_return co_await connect_in_order(std::move(socket_ex), std::move(endpoints));
}

}  // namespace

Error error_from_code(const std::error_code& ec) {
    if (ec == asio::error::eof) return Error::eof(ec.message());
    if (ec == asio::error::timed_out) return Error::timeout(ec.message());
    return Error::other(ec.message());
}


StreamPtr make_tcp_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpStream>(std::move(socket));
}

Task<Result<StreamPtr>> tcp_connect_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    co_return co_await connect_in_order(co_await asio::this_coro::executor, std::move(endpoints));
}

Task<Result<StreamPtr>> tcp_connect(std::string host, std::uint16_t port,
                                    std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await with_deadline(limit, resolve_and_connect(ex, std::move(host), port),
                                     "tcp connect timeout");
}

}  // namespace quillon
