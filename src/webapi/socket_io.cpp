/*
 * Carries the server's blocking socket work through system calls, with one variant for Windows and
 * one for POSIX. The listener opens first, accepted sockets then move into an HttpConnection, and
 * its time-outs must be set before reading or writing for the limits to apply. Errors from opening
 * and accepting come back as codes, while reads report one of three outcomes and writes report
 * nothing.
 */
#include "webapi/socket_io.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace quillon {

namespace {

#ifdef _WIN32
void set_timeout(asio::ip::tcp::socket& socket, int option, std::chrono::milliseconds limit) {
    // Windows expects this option as a DWORD of milliseconds, POSIX as a timeval.
    const DWORD ms = static_cast<DWORD>(limit.count());
    ::setsockopt(socket.native_handle(), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
void set_timeout(asio::ip::tcp::socket& socket, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, option, &tv, sizeof tv);
}
#endif

}  // namespace

#ifdef _WIN32
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    return ec;
}

asio::error_code accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    acceptor.accept(socket, ec);
    return ec;
}
#else
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor) {
    // The close-on-exec flag is set as the descriptor is created; setting it afterwards would
    // leave a gap in which another thread could start a child that inherits it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, asio::error::get_system_category()};
    asio::error_code ec;
    acceptor.assign(asio::ip::tcp::v4(), fd, ec);
    // A failed assign has not taken ownership, so the descriptor would leak without this.
    if (ec) ::close(fd);
    return ec;
}

asio::error_code accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket) {
    int fd = -1;
    do {
        // A signal can interrupt the wait without anything being wrong, so EINTR just accepts
        // again.
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, asio::error::get_system_category()};
    asio::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}
#endif

void HttpConnection::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    set_timeout(socket_, SO_RCVTIMEO, receive);
    set_timeout(socket_, SO_SNDTIMEO, send);
}

HttpConnection::ReadResult HttpConnection::read_some(char* buffer, std::size_t capacity) {
    while (true) {
#ifdef _WIN32
        const int n = ::recv(socket_.native_handle(), buffer, static_cast<int>(capacity), 0);
#else
        const ssize_t n = ::recv(socket_.native_handle(), buffer, capacity, 0);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n)};
        // Zero means the peer has finished sending. A capacity of 0 would look the same, so pass a
        // non-empty buffer.
        if (n == 0) return {ReadStatus::end, 0};
        return {ReadStatus::failed, 0};
    }
}

void HttpConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        const int n = ::send(socket_.native_handle(), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return;
        // If 4096 of 10000 bytes were taken, the next pass sends the remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quillon
