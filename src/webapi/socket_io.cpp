#include "webapi/socket_io.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace quillon {

namespace {

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

#ifdef _WIN32
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    return ec;
}

Task<asio::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket) {
    auto [ec] = co_await acceptor.async_accept(socket, k_tuple);
    co_return ec;
}
#else
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor) {
    // Non-blocking: accept4 below takes what is waiting and otherwise says so at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {errno, asio::error::get_system_category()};
    asio::error_code ec;
    acceptor.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Asio's own accept cannot ask for SOCK_CLOEXEC, so it only waits here; accept4 takes.
Task<asio::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket) {
    while (true) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            asio::error_code ec;
            socket.assign(asio::ip::tcp::v4(), fd, ec);
            if (ec) ::close(fd);
            co_return ec;
        }
        const int err = errno;
        // A connection that was reset while it waited is simply gone.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return asio::error_code(err, asio::error::get_system_category());
        auto [ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, k_tuple);
        if (ec) co_return ec;
    }
}
#endif

}  // namespace quillon
