/*
 * Serves one scripted response to each TLS client that connects on loopback and records the
 * requests. One thread accepts and gives each connection a thread of its own; they share the open
 * sockets, the requests and two flags under one mutex, and the condition variable tells waiters
 * that a flag has changed. To stop, the destructor sets the stop flag, shuts the sockets down so
 * that blocked calls return, and then joins the threads.
 */
#include "fetch/https_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace quillon::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("https source: ") + what);
}

}  // namespace

// Built on the first call and shared from then on, so the servers' certificates and the client's
// trust come from the same set.
const SourcePki& source_pki() {
    static const SourcePki pki;
    return pki;
}

// Content-Length is the body's true size, so a response built here is complete: the body "abc"
// gets "Content-Length: 3".
std::string http_response(std::string_view body, std::string_view status) {
    std::string out = "HTTP/1.1 ";
    out.append(status).append("\r\nContent-Type: text/plain\r\nContent-Length: ");
    out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return out;
}

HttpsSource::HttpsSource(SourceScript script, const KeyAndCert& identity) : script_(std::move(script)) {
    // A client that leaves mid-response must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    check(ctx_ != nullptr, "context");
    check(SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) == 1, "certificate");
    check(SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) == 1, "key");

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one; getsockname below reads it back for
    // url().
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listener, the context and the script.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsSource::~HttpsSource() {
    {
        // accept_loop tests the flag under this same lock, so a new connection is either listed
        // already and shut down here, or sees the flag and is closed. The lock must be released
        // before the joins, since the connection threads need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes every blocking call of the connection threads.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the connections, because the acceptor adds to connections_ and the loop below
    // must not run over a growing vector.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
}

std::string HttpsSource::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpsSource::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// False when the limit passes first. Only a script with stall set ever sets client_gone_.
bool HttpsSource::wait_client_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return client_gone_; });
}

// True when the whole delay has passed, false once the server is stopping, so a long delay does
// not hold up the destructor.
bool HttpsSource::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpsSource::accept_loop() {
    for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Listed before its thread starts, because serve() erases the entry at its end and relies
        // on finding it.
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpsSource::serve(int fd) {
    // Bounds every blocking call, so a confused client cannot hang the test for ever.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
    }
    // A failed handshake leaves head empty, so that client is neither recorded nor answered.
    if (head.find("\r\n\r\n") != std::string::npos) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        if (script_.stall) {
            // The client sends nothing more: the read ends when it leaves or we stop.
            char c;
            ssize_t n = 0;
            while ((n = ::recv(fd, &c, 1, 0)) > 0) {
            }
            std::lock_guard lock(mutex_);
            // recv also returns 0 after the destructor's shutdown, and -1 at the 20-second limit;
            // neither means that the client left.
            if (n == 0 && !stopping_) client_gone_ = true;
            changed_.notify_all();
        } else if (pause(script_.delay)) {
            std::size_t at = 0;
            while (at < script_.response.size()) {
                // Pieces of at most 65536 bytes keep the length within the int that SSL_write
                // takes.
                const int piece = static_cast<int>(std::min<std::size_t>(script_.response.size() - at, 65536));
                const int n = SSL_write(ssl, script_.response.data() + at, piece);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            // If skipped, the client sees the TCP stream end without the TLS end mark.
            if (script_.close_notify) SSL_shutdown(ssl);
            // A lingering close: closing with the client's bytes unread could reset the
            // connection before it has read ours.
            ::shutdown(fd, SHUT_WR);
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    // Erased and closed under one lock. Otherwise the descriptor's number could be reused while
    // still listed, and the destructor would shut down an unrelated socket.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
}

}  // namespace quillon::testing
