#pragma once
// Local stand-ins for the public hosts the engine asks through its tunnels, for the
// connect, latency and exit-lookup tests:
//   - IsolatedNetwork: moves the test process into a network namespace where only
//     loopback exists and a mount namespace whose /etc/hosts maps the probe host and the
//     exit-info host to 127.0.0.2 and 127.0.0.3, and whose resolv.conf names 127.0.0.1 as
//     the name server (root only). Peers started afterwards (ss-server follows /etc/hosts)
//     inherit both.
//   - ScriptedServer: a threaded TCP server with blocking sockets, one handler thread per
//     connection, for scripted HTTP answers.
//   - TlsResponder: the same with TLS and a certificate for the exit-info host.
//   - Latch: a one-shot signal between the test thread and the servers' threads.
//   - Gate: a one-shot signal between coroutines on a single-threaded io_context.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "tls/tls_test_peer.h"

namespace quillon::testing {

inline constexpr const char* k_probe_ip = "127.0.0.2";
inline constexpr const char* k_exit_info_ip = "127.0.0.3";

class IsolatedNetwork : public ::testing::Environment {
public:
    void SetUp() override;
    // True when /etc/hosts maps the two hosts and 127.x ports below 1024 can be bound.
    static bool hosts_mapped();
    // Why not, for the skip message.
    static const std::string& why_not();
};

// Registers IsolatedNetwork for the test program that includes this line once.
#define QUILLON_ISOLATED_NETWORK_TESTS                                                        \
    [[maybe_unused]] static ::testing::Environment* const quillon_isolated_network_env_ = \
        ::testing::AddGlobalTestEnvironment(new ::quillon::testing::IsolatedNetwork)

class Latch {
public:
    void open();
    bool is_open() const;
    // False when `limit` passed first (a hang guard, not a timing check).
    bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool open_ = false;
};

// Only for coroutines that all run on one single-threaded io_context.
class Gate {
public:
    explicit Gate(asio::any_io_executor executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
    Task<void> wait() {
        while (!open_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    void open() {
        open_ = true;
        timer_.cancel();
    }
    bool is_open() const { return open_; }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

// Starts `task` on `io` at once; the gate opens when it has ended (a task that throws fails
// the test).
inline std::shared_ptr<Gate> start_task(asio::io_context& io, Task<void> task) {
    auto done = std::make_shared<Gate>(io.get_executor());
    asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
        EXPECT_FALSE(e) << "the task threw";
        done->open();
    });
    return done;
}

// Blocking socket helpers for handlers.
// Reads until the blank line that ends a request head, or until the peer stops sending.
std::string read_request_head(int fd);
void send_text(int fd, std::string_view text);
// Blocks until the peer closes (or the server stops).
void wait_for_close(int fd);

class ScriptedServer {
public:
    using Handler = std::function<void(int fd)>;

    // Binds ip:port (0: the system picks) and serves every connection with `handler` on a
    // thread of its own; the connection is closed when the handler returns. Throws when
    // the address cannot be bound.
    ScriptedServer(const std::string& ip, std::uint16_t port, Handler handler);
    // Stops accepting, wakes every handler blocked on its socket, joins them.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void accept_loop();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> live_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// An HTTP answer server: records each request head, sends `reply`, then closes, or with
// `hold` waits for the client to close first.
class HttpResponder {
public:
    HttpResponder(const std::string& ip, std::uint16_t port, std::string reply, bool hold = false);
    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> requests() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> requests;
    };
    std::shared_ptr<State> state_;
    ScriptedServer server_;
};

// A test CA and a server identity it signed for the given DNS name.
struct TestPki {
    KeyAndCert ca;
    KeyAndCert server;
};
TestPki make_test_pki(const std::string& dns_name);

struct TlsScript {
    std::string reply;
    bool hold = false;                      // after the reply, wait for the client to close
    std::shared_ptr<Latch> request_seen{};  // opened when a request head has arrived
    std::shared_ptr<Latch> release_reply{}; // the reply waits for this, when set
};

// Serves TLS with `identity` on ip:port, answering every request head with the script.
class TlsResponder {
public:
    TlsResponder(const std::string& ip, std::uint16_t port, const KeyAndCert& identity, TlsScript script);
    ~TlsResponder();
    std::uint16_t port() const { return server_->port(); }
    std::vector<std::string> requests() const;

private:
    void serve(int fd);

    std::shared_ptr<SSL_CTX> ctx_;
    TlsScript script_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::unique_ptr<ScriptedServer> server_;
};

// The message part of each line of the data folder's log.txt ("[   12ms] message").
std::vector<std::string> log_messages(const std::string& log_file);

}  // namespace quillon::testing
