// Against the real ss-server (shadowsocks-libev) on loopback: a TCP echo server behind it,
// and our stream writing and reading at the same time from two threads, as a relay does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/shadowsocks.h"
#include "stream/tcp.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
// Completion token that makes an awaited call return its error code as a tuple element next to the
// result instead of throwing, so echo_one can simply end when the accept fails.
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Walks PATH one directory at a time. For "/a:/b" the first pass ends at index 2 and tries "/a/"
// plus the name, the second starts at 3 and ends at the string's size, 5; start then becomes 6 and
// the loop stops.
bool have_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Binding to port 0 lets the kernel choose the port. The acceptor closes on return, which leaves
// the number free for ss-server to bind.
std::uint16_t free_port() {
    asio::io_context ctx;
    asio::ip::tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// One ss-server process for the life of a test.
class SsServer {
public:
    SsServer(const std::string& method, const std::string& password) : port_(free_port()) {
        const std::string port = std::to_string(port_);
        std::vector<std::string> args = {"ss-server", "-s", "127.0.0.1", "-p", port,
                                         "-k", password, "-m", method};
        // argv points into the strings of args, so args must stay unchanged until the exec; execvp
        // needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Dies with the test even if the test crashes before its destructor runs.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvp("ss-server", argv.data());
            ::_exit(127);
        }
    }
    // The guard matters because kill with -1, the value of a failed fork, would signal every
    // process it may. waitpid reaps the child so that no zombie stays behind.
    ~SsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the fork worked. A child whose exec failed still counts as started and shows
    // up later, when wait_listening gives up.
    bool started() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

    // Waits (bounded) until the server accepts connections.
    bool wait_listening() const {
        asio::io_context ctx;
        // At most 100 tries with 50 ms between them, so about five seconds when connections are
        // refused at once. Each try uses a fresh socket.
        for (int i = 0; i < 100; ++i) {
            asio::ip::tcp::socket s(ctx);
            asio::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = 0;
};

// Serves a single connection and holds the acceptor by reference, so the acceptor must outlive it.
// Each piece is written back before the next read, so a client that only wrote would eventually
// stall both directions.
Task<void> echo_one(asio::ip::tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(k_tuple);
    if (ec) co_return;
    auto stream = make_tcp_stream(std::move(socket));
    std::vector<std::byte> buf(16384);
    for (;;) {
        auto n = co_await stream->read(buf);
        if (!n || *n == 0) co_return;
        if (!co_await write_all(*stream, std::span(buf).first(*n))) co_return;
    }
}

class SsPeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SsPeerTest, EchoThroughSsServerWhileReadingAndWriting) {
    if (!have_program("ss-server")) GTEST_SKIP() << "ss-server not installed";
    const std::string method = GetParam();
    SsServer server(method, "peer-test pw");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_listening());

    asio::io_context ctx;
    asio::ip::tcp::acceptor echo(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t echo_port = echo.local_endpoint().port();
    asio::co_spawn(ctx, echo_one(echo), asio::detached);

    // Big enough for many full chunks each way, uneven so the last chunk is short.
    std::vector<std::byte> sent(3'000'017);
    // The multiplier alone repeats every 256 bytes; the shifted term adds one per 4096 bytes, so
    // byte 0 is 0 and byte 4096 is 1. A lost or swapped block therefore changes the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::byte(i * 131 + (i >> 12));
    std::vector<std::byte> received;
    std::mutex failure_mutex;
    std::optional<Error> failure;
    // Keeps the first error only, under a lock because the reader and the writer can fail on
    // different threads.
    auto fail = [&](const Error& e) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = e;
    };
    std::atomic<int> done{0};
    asio::steady_timer limit(ctx, 30s);

    // Whichever side ends second cancels the timer and closes the acceptor, leaving the context
    // without work so that both run() calls return.
    auto finish = [&] {
        if (++done == 2) {
            limit.cancel();
            echo.close();
        }
    };
    auto run = [&]() -> Task<void> {
        auto tcp = co_await tcp_connect("127.0.0.1", server.port(), 5000ms);
        if (!tcp) {
            fail(tcp.error());
            // Neither side will be started, so both are counted as done; the test then reports the
            // recorded error rather than a timeout.
            done = 2;
            limit.cancel();
            echo.close();
            co_return;
        }
        // Named, not temporaries: g++ 12 mishandles temporaries inside a co_await's operands.
        std::string password = "peer-test pw";
        TargetAddress target{"127.0.0.1", echo_port};
        auto ss = co_await ss_connect(std::move(*tcp), method, std::move(password), std::move(target));
        if (!ss) {
            fail(ss.error());
            done = 2;
            limit.cancel();
            echo.close();
            co_return;
        }
        // Shared by both coroutines, so the stream lives until the later one ends.
        std::shared_ptr<Stream> stream(std::move(*ss));
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, stream]() -> Task<void> {
            // Uneven write sizes: some above one chunk, some tiny.
            std::size_t pos = 0, step = 1;
            while (pos < sent.size()) {
                const std::size_t n = std::min(sent.size() - pos, step);
                if (auto s = co_await write_all(*stream, std::span(sent).subspan(pos, n)); !s) {
                    fail(s.error());
                    break;
                }
                pos += n;
                // Steps go 1, 4, 13, 40 and so on, wrapping from 29524 to 8555. They stay within 1
                // to 40009, so pos always advances.
                step = step * 3 % 40009 + 1;
            }
            finish();
        }, asio::detached);
        asio::co_spawn(ex, [&, stream]() -> Task<void> {
            std::vector<std::byte> buf(20000);
            // Stops by count, since the writer never shuts its side down. An early end of stream
            // records no error and is caught by the size check below.
            while (received.size() < sent.size()) {
                auto n = co_await stream->read(buf);
                if (!n) {
                    fail(n.error());
                    break;
                }
                if (*n == 0) break;
                received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            finish();
        }, asio::detached);
    };
    asio::co_spawn(ctx, run(), asio::detached);
    limit.async_wait([&](asio::error_code ec) {
        if (!ec) ctx.stop();  // the time limit passed: fail below rather than hang
    });

    // Two threads run the same context, so a read and a write on the stream can overlap. After the
    // join the results are read without the lock.
    std::thread second([&] { ctx.run(); });
    ctx.run();
    second.join();

    ASSERT_EQ(done.load(), 2) << "time limit passed";
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool so that a mismatch doesn't print megabytes of bytes.
    EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(Methods, SsPeerTest, ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"));

}  // namespace
}  // namespace quillon
