#pragma once
// Plain blocking sockets with deadlines for driving the local proxy from a test, a small
// threaded TCP server of our own for the far side, and the local proxy itself on an
// in-process runtime.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_shared.h"
#include "engine/engine_task.h"
#include "core/text.h"
#include "engine/local_proxy.h"
#include "engine/worker_loops.h"

namespace quillon::proxy_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait in these tests ends by this much at the latest.
inline constexpr auto k_wait = 10s;

class TestSocket {
public:
    explicit TestSocket(int fd) : fd_(fd) {}
    static TestSocket connect_to(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
        return TestSocket(fd);
    }
    TestSocket(TestSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TestSocket& operator=(TestSocket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~TestSocket() { close(); }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    struct ReadResult {
        std::string data;
        bool eof = false;       // the peer ended its sending direction
        bool reset = false;     // the connection failed (closed with unread data, say)
        bool timed_out = false; // the deadline passed first
        // Closed by the peer, cleanly or not, before the deadline.
        bool closed() const { return eof || reset; }
    };

    // Reads until `count` bytes have arrived, end of stream, an error or the deadline; never
    // more than `count`, so what follows stays for the next read.
    ReadResult read_exactly(std::size_t count, std::chrono::milliseconds limit = k_wait) {
        return read_until([count](const std::string& d) { return d.size() >= count; }, limit, count);
    }
    ReadResult read_to_end(std::chrono::milliseconds limit = k_wait) {
        return read_until([](const std::string&) { return false; }, limit);
    }
    ReadResult read_until(const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds limit,
                          std::size_t at_most = std::string::npos) {
        ReadResult r;
        const auto until = Clock::now() + limit;
        char buf[65536];
        while (!enough(r.data)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                r.timed_out = true;
                break;
            }
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, at_most - r.data.size()), 0);
            if (n == 0) {
                r.eof = true;
                break;
            }
            if (n < 0) {
                r.reset = true;
                break;
            }
            r.data.append(buf, static_cast<std::size_t>(n));
        }
        return r;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Sends `bytes` from a thread of its own, ending the sending direction after them when `end`,
// and starts reading only 300 ms later, so that what the other side sends meanwhile waits in
// full buffers all along the way. Reads to the end of the stream when `end`, else exactly as
// many bytes as it sent.
inline TestSocket::ReadResult send_then_read_late(TestSocket& s, std::string_view bytes, bool end) {
    std::thread sender([&] {
        s.send_all(bytes);
        if (end) s.shutdown_write();
    });
    std::this_thread::sleep_for(300ms);
    auto got = end ? s.read_to_end() : s.read_exactly(bytes.size());
    sender.join();
    return got;
}

// Accepts on 127.0.0.1 and runs `handler` for each connection on a thread of its own.
class TestServer {
public:
    explicit TestServer(std::function<void(TestSocket&)> handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TestServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                TestSocket s(fd);
                handler_(s);
            });
        }
    }

    std::function<void(TestSocket&)> handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// An HTTP server of our own that keeps every connection open for further requests, whatever
// the request says (as some do, "Connection: close" or not), so that only the proxy can keep
// a later request from it. It answers each request head with "{name} {target}" and records
// every byte each connection brought.
class KeepAliveOrigin {
public:
    explicit KeepAliveOrigin(std::string name)
        : name_(std::move(name)), server_([this](TestSocket& s) { serve(s); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }
    std::string answer(std::string_view target) const { return name_ + " " + std::string(target); }

    // The request lines seen so far, from every connection.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // What each connection received, in the order the connections ended; waits (within
    // k_wait) until `count` have ended.
    std::vector<std::string> received(std::size_t count) const {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, k_wait, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    void serve(TestSocket& s) {
        std::string data;
        std::size_t done = 0;  // bytes of `data` looked at
        for (;;) {
            const auto r = s.read_until([](const std::string& d) { return !d.empty(); }, k_wait);
            data += r.data;
            for (std::size_t end; (end = data.find("\r\n\r\n", done)) != std::string::npos;) {
                const std::string head = data.substr(done, end - done);
                done = end + 4;
                // Only a request line gets an answer: the end of a chunked body looks like a head too.
                const std::string line = head.substr(0, head.find("\r\n"));
                const std::size_t first = line.find(' ');
                const std::size_t last = line.rfind(' ');
                if (first == std::string::npos || first == last || line.compare(last + 1, 5, "HTTP/") != 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(line);
                }
                const std::string body = answer(line.substr(first + 1, last - first - 1));
                s.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                // A body of a stated length is skipped whole.
                const std::string lower = ascii_lower(head);
                if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    done += std::stoul(head.substr(at + 17));
            }
            if (r.closed() || r.timed_out) break;
        }
        std::lock_guard lock(mutex_);
        received_.push_back(data);
        ended_.notify_all();
    }

    std::string name_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<std::string> requests_;
    std::vector<std::string> received_;
    TestServer server_;  // last: its threads use the members above
};

// Where the proxy under test runs: one io_context that two threads run (so a connection runs
// on a strand of its own), or two of the engine's loops of one thread each, which the
// connections take in turn.
enum class ProxyRuntime { shared_context, engine_loops };

inline const char* runtime_name(ProxyRuntime runtime) {
    return runtime == ProxyRuntime::shared_context ? "two threads on one context" : "the engine's loops";
}

// The accept loop on a runtime of two worker threads.
class ProxyUnderTest {
public:
    // `options` gives the limits; its upstream, traffic counters and dialer are the test's.
    // With `spares`, warm spares under those limits, as the engine has them (then without a
    // dialer of the test's).
    explicit ProxyUnderTest(TunnelDialer dialer = {}, LocalProxyContext options = {},
                            std::optional<SparePoolLimits> spares = std::nullopt,
                            ProxyRuntime runtime = ProxyRuntime::shared_context)
        : work_(asio::make_work_guard(io_)),
          traffic_(std::make_shared<TrafficCounters>()),
          upstream_(std::make_shared<ActiveUpstream>()) {
        // As the program does; the relay moves bytes inside the kernel only then.
        std::signal(SIGPIPE, SIG_IGN);
        asio::any_io_executor runtime_executor = io_.get_executor();
        if (runtime == ProxyRuntime::engine_loops) {
            loops_ = std::make_unique<WorkerLoops>(2);
            runtime_executor = loops_->first();
            options.connection_executor = [loops = loops_.get()] { return loops->next(); };
        }
        asio::ip::tcp::acceptor listener(runtime_executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        options.upstream = upstream_;
        options.traffic = traffic_;
        options.dialer = std::move(dialer);
        if (spares) {
            spares_ = SparePool::create(runtime_executor, upstream_, *spares, {});
            options.spares = spares_;
        }
        auto context = std::make_shared<const LocalProxyContext>(std::move(options));
        spawn_engine_task(runtime_executor, run_accept_loop(std::move(listener), context));
        if (loops_) {
            loops_->start();
        } else {
            for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~ProxyUnderTest() {
        if (spares_) spares_->clear();
        loops_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return port_; }
    TrafficCounters& traffic() { return *traffic_; }
    ActiveUpstream& upstream() { return *upstream_; }
    TestSocket connect() { return TestSocket::connect_to(port_); }
    SparePool* spares() { return spares_.get(); }

private:
    std::shared_ptr<SparePool> spares_;
    std::unique_ptr<WorkerLoops> loops_;  // with ProxyRuntime::engine_loops
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<TrafficCounters> traffic_;
    std::shared_ptr<ActiveUpstream> upstream_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline const std::string k_socks_greeting = bytes({5, 1, 0});
inline const std::string k_socks_choice = bytes({5, 0});
inline const std::string k_socks_success = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
inline const std::string k_socks_refusal = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
inline const std::string k_http_established = "HTTP/1.1 200 Connection established\r\n\r\n";

// A SOCKS5 CONNECT request for 127.0.0.1:port (address type 1).
inline std::string socks_request_ipv4(std::uint16_t port) {
    return bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

inline std::string connect_head(std::uint16_t port) {
    return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

}  // namespace quillon::proxy_test
