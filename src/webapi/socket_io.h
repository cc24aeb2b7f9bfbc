#pragma once
// Blocking reads and writes on one accepted connection, bounded by the socket's own
// receive and send time-outs. Asio's blocking calls would wait again after a time-out, so
// these go to the system calls directly.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quillon {

// Opens `acceptor` as an IPv4 TCP socket that child processes do not inherit: a child
// holding a copy of a connection would keep it open after its response.
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor);

// Accepts one connection into `socket`, likewise not inherited by child processes.
asio::error_code accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket);

class HttpConnection {
public:
    explicit HttpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    // Failures are ignored: the connection then simply waits without a limit.
    void set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send);

    enum class ReadStatus { data, end, failed };  // failed includes the receive time-out
    struct ReadResult {
        ReadStatus status = ReadStatus::failed;
        std::size_t size = 0;
    };
    ReadResult read_some(char* buffer, std::size_t capacity);

    // Continues after short writes; gives up silently on an error or the send time-out.
    void write_all(std::string_view bytes);

private:
    asio::ip::tcp::socket socket_;  // closed with the connection
};

}  // namespace quillon
