#include "stream/tcp.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>
#include <vector>

#include "stream/run_task.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::run_task;
using testing::text_of;

// A port on 127.0.0.1 where nothing listens: bound once by us and closed again.
tcp::endpoint refused_endpoint(asio::io_context& io) {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint();
}

// The system's own text for a refused connection (Winsock has a code of its own for it).
std::string refused_text() { return asio::error_code(asio::error::connection_refused).message(); }

// Accepts one connection and answers "pong" to whatever arrives first.
Task<void> answer_once(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 16> buf{};
    co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("pong")), asio::use_awaitable);
}

Task<std::string> ping(Stream& s) {
    if (!co_await write_all(s, as_bytes("ping"))) co_return std::string("write failed");
    std::array<std::byte, 4> got{};
    if (!co_await read_exact(s, got, "eof")) co_return std::string("read failed");
    co_return text_of(got);
}

TEST(TcpConnect, ReachesLoopbackListenersByLiteralAndByName) {
    struct Case {
        const char* host;
        const char* listen_on;
    };
    // ::1 last: a machine without it skips the rest of the test.
    for (const Case c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"localhost", "127.0.0.1"}, Case{"::1", "::1"}}) {
        SCOPED_TRACE(c.host);
        asio::io_context io;
        asio::error_code ec;
        tcp::acceptor acceptor(io);
        tcp::endpoint listen_at(asio::ip::make_address(c.listen_on), 0);
        acceptor.open(listen_at.protocol(), ec);
        if (!ec) acceptor.bind(listen_at, ec);
        if (ec) GTEST_SKIP() << "no " << c.listen_on << " here: " << ec.message();
        acceptor.listen();
        asio::co_spawn(io, answer_once(acceptor), asio::detached);
        auto reply = run_task(io, [&]() -> Task<std::string> {
            auto s = co_await tcp_connect(c.host, acceptor.local_endpoint().port(), k_dial_connect_limit);
            if (!s) co_return s.error().text;
            co_return co_await ping(**s);
        }());
        EXPECT_EQ(reply, "pong");
    }
}

TEST(TcpConnect, RefusedPortGivesTheSystemsError) {
    asio::io_context io;
    auto port = refused_endpoint(io).port();
    auto s = run_task(io, tcp_connect("127.0.0.1", port, k_dial_connect_limit));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::other(refused_text()));
}

TEST(TcpConnect, AddressesAreTriedInOrderAndTheLastErrorWins) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto good = acceptor.local_endpoint();
    const auto refused = refused_endpoint(io);

    asio::co_spawn(io, answer_once(acceptor), asio::detached);
    const std::vector<tcp::endpoint> refused_then_good{refused, good};
    auto reply = run_task(io, [&]() -> Task<std::string> {
        auto s = co_await tcp_connect_endpoints(refused_then_good);
        if (!s) co_return s.error().text;
        co_return co_await ping(**s);
    }());
    EXPECT_EQ(reply, "pong");

    auto none = run_task(io, tcp_connect_endpoints({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::other("could not resolve to any address"));

    auto all_refused = run_task(io, tcp_connect_endpoints({refused, refused}));
    ASSERT_FALSE(all_refused);
    EXPECT_EQ(all_refused.error(), Error::other(refused_text()));
}

// A listener whose accept queue is full drops new SYNs, which is what a silent host looks
// like to the connecting side.
TEST(TcpConnect, SilentPeerGivesTheTimeoutText) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(0);
    tcp::socket filler(io);
    filler.open(tcp::v4());
    filler.non_blocking(true);
    asio::error_code ignored;
    filler.connect(acceptor.local_endpoint(), ignored);
    // The queue is full once the filler's connection is waiting in it.
#ifdef _WIN32
    WSAPOLLFD pfd{acceptor.native_handle(), POLLIN, 0};
    ASSERT_EQ(::WSAPoll(&pfd, 1, 10000), 1);
#else
    pollfd pfd{acceptor.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
#endif

    auto s = run_task(io, tcp_connect("127.0.0.1", acceptor.local_endpoint().port(), 200ms));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::timeout("tcp connect timeout"));
}

// A connected pair: `ours` wrapped as a stream on `io`, `theirs` a plain socket of its own
// io_context for a blocking peer thread.
struct SocketPair {
    asio::io_context peer_io;
    tcp::socket theirs{peer_io};
    StreamPtr ours;
    explicit SocketPair(asio::io_context& io) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket accepted(io);
        theirs.connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
        ours = make_tcp_stream(std::move(accepted));
    }
};

std::byte pattern_at(std::size_t i) { return static_cast<std::byte>((i * 131) >> 7); }

// A bulk download keeps its socket ready, so reads are done in place; the other tasks of the
// thread must still run between every few reads, and every byte (then the end) must arrive.
TEST(TcpStream, BulkReadsArriveWholeAndLetTheThreadsOtherTasksRun) {
    asio::io_context io{1};
    SocketPair pair(io);
    constexpr std::size_t total = 32 * 1024 * 1024;
    std::thread sender([&] {
        std::vector<std::byte> block(1 << 20);
        for (std::size_t at = 0; at < total; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_at(at + i);
            asio::write(pair.theirs, asio::buffer(block));
        }
        pair.theirs.shutdown(tcp::socket::shutdown_send);
    });

    std::size_t ticks = 0;
    bool reading = true;
    auto ticker = [&]() -> Task<void> {
        while (reading) {
            ++ticks;
            co_await asio::post(io, asio::use_awaitable);
        }
    };
    std::size_t received = 0, wrong = 0, longest_run = 0;
    auto reader = [&]() -> Task<void> {
        std::vector<std::byte> buf(16384);
        std::size_t run = 0, last_ticks = ticks;
        for (;;) {
            auto n = co_await pair.ours->read(buf);
            CO_ASSERT_TRUE(n);
            if (*n == 0) break;
            for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != pattern_at(received + i);
            received += *n;
            run = ticks == last_ticks ? run + 1 : 1;
            last_ticks = ticks;
            longest_run = std::max(longest_run, run);
        }
        reading = false;
    };
    asio::co_spawn(io, ticker(), asio::detached);
    run_task(io, reader());
    sender.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(wrong, 0u);
    // At most eight reads in place, then one through the loop. The loop does not always run
    // the other task before a read through it completes (here runs of 12 and 18 were seen now
    // and then), so allow two runs to meet; reading in place without a cap gives runs of
    // thousands.
    EXPECT_LE(longest_run, 18u) << "reads in a row without the thread's other task running";
}

// A fast stream is read in batches, which the kernel hands over once enough has come; a short
// tail after a burst, with nothing after it, must still arrive, and not only when the sender
// closes. The sender writes each tail just after the reader has taken the burst before it, so
// that the reader is waiting for a batch when the tail comes. The second sender can keep only
// a few KiB in flight: its batches never fill, and batching keeps ending and starting again.
// The sender's close then ends the stream.
TEST(TcpStream, TheTailOfAFastBurstArrivesWithoutTheSenderClosing) {
    struct Case {
        const char* name;
        int send_buffer;  // 0: the system's
    };
    for (const Case c : {Case{"default send buffer", 0}, Case{"8 KiB send buffer", 8192}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SocketPair pair(io);
        if (c.send_buffer) pair.theirs.set_option(asio::socket_base::send_buffer_size(c.send_buffer));
        constexpr int rounds = 4;
        constexpr std::size_t burst = 4 * 1024 * 1024, tail = 1000, total = rounds * (burst + tail);
        std::atomic<std::size_t> received{0};
        // Waits (at most 20 s in all) until the reader has `n` bytes.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto reader_has = [&](std::size_t n) {
            while (received < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50us);
            return received >= n;
        };
        bool acknowledged = false;
        std::thread sender([&] {
            std::vector<std::byte> block(burst);
            std::size_t at = 0;
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < burst; ++i) block[i] = pattern_at(at + i);
                asio::write(pair.theirs, asio::buffer(block));
                at += burst;
                if (!reader_has(at)) break;
                std::this_thread::sleep_for(200us);
                for (std::size_t i = 0; i < tail; ++i) block[i] = pattern_at(at + i);
                asio::write(pair.theirs, asio::buffer(block.data(), tail));
                at += tail;
            }
            acknowledged = reader_has(total);
            pair.theirs.shutdown(tcp::socket::shutdown_send);
        });
        std::size_t wrong = 0;
        bool ended = false;
        auto reader = [&]() -> Task<void> {
            std::vector<std::byte> buf(65536);
            for (;;) {
                auto n = co_await pair.ours->read(buf);
                CO_ASSERT_TRUE(n);
                if (*n == 0) break;
                for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != pattern_at(received + i);
                received += *n;
            }
            ended = true;
        };
        run_task(io, reader(), 2);
        sender.join();
        EXPECT_TRUE(acknowledged) << "a tail came only with the sender's close";
        EXPECT_TRUE(ended);
        EXPECT_EQ(received, total);
        EXPECT_EQ(wrong, 0u);
    }
}

// Writes done in place fall back to waiting when the peer's buffers are full, and nothing is
// lost or reordered across the switch.
TEST(TcpStream, WritesOutpacingTheReaderArriveWhole) {
    asio::io_context io{1};
    SocketPair pair(io);
    constexpr std::size_t total = 64 * 1024 * 1024;
    std::size_t received = 0, wrong = 0;
    std::thread receiver([&] {
        std::vector<std::byte> buf(65536);
        asio::error_code ec;
        for (std::size_t n; (n = pair.theirs.read_some(asio::buffer(buf), ec)) > 0 || !ec;) {
            for (std::size_t i = 0; i < n; ++i) wrong += buf[i] != pattern_at(received + i);
            received += n;
        }
    });
    auto writer = [&]() -> Task<void> {
        std::vector<std::byte> block(16384);
        for (std::size_t at = 0; at < total; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_at(at + i);
            CO_ASSERT_TRUE(co_await write_all(*pair.ours, block));
        }
        CO_ASSERT_TRUE(co_await pair.ours->shutdown());
    };
    run_task(io, writer());
    receiver.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(wrong, 0u);
}

// A stream moved to another loop (as a warm spare moves to the connection that takes it), one
// that came from a connect and one that was accepted, on IPv4 and IPv6: it reads through the
// new loop and in place, writes, and sees the peer's end both ways. Where sockets cannot
// change loops the move is refused and the stream works on where it was.
TEST(TcpStream, AMovedStreamReadsWritesAndSeesTheEnd) {
    struct Case {
        const char* address;
        bool connected;  // from tcp_connect_endpoints, else accepted
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.1", false}, Case{"::1", true}, Case{"::1", false}}) {
        SCOPED_TRACE(std::string(c.address) + (c.connected ? " connected" : " accepted"));
        asio::io_context first{1};
        asio::io_context second{1};
        asio::io_context peer_io;
        asio::error_code ec;
        tcp::acceptor acceptor(peer_io);
        const tcp::endpoint listen_on(asio::ip::make_address(c.address), 0);
        acceptor.open(listen_on.protocol(), ec);
        if (!ec) acceptor.bind(listen_on, ec);
        if (ec) GTEST_SKIP() << "no " << c.address << " here: " << ec.message();
        acceptor.listen();
        tcp::socket theirs(peer_io);
        StreamPtr ours;
        if (c.connected) {
            std::vector<tcp::endpoint> to{acceptor.local_endpoint()};
            auto connected = run_task(first, tcp_connect_endpoints(to));
            ASSERT_TRUE(connected);
            ours = std::move(*connected);
            acceptor.accept(theirs);
        } else {
            tcp::socket accepted(first);
            theirs.connect(acceptor.local_endpoint());
            acceptor.accept(accepted);
            ours = make_tcp_stream(std::move(accepted));
        }
        EXPECT_EQ(ours->rehome(second.get_executor()), k_sockets_change_loops);
        asio::io_context& home = k_sockets_change_loops ? second : first;

        asio::write(theirs, asio::buffer(std::string_view("ping")));
        EXPECT_EQ(run_task(home, ping(*ours)), "ping");
        std::array<char, 4> pong{};
        asio::read(theirs, asio::buffer(pong));
        EXPECT_EQ(std::string_view(pong.data(), pong.size()), "ping");

        // Reads that fill their buffer are followed by a read in place. The one after the
        // last full buffer finds nothing yet: it must not block the thread, which has the
        // peer's close still to run. (A watchdog closes in its place if the thread is stuck.)
        constexpr std::size_t total = 256 * 1024;
        std::vector<std::byte> sent(total);
        for (std::size_t i = 0; i < total; ++i) sent[i] = pattern_at(i);
        asio::write(theirs, asio::buffer(sent));
        std::promise<void> read_all;
        std::atomic<bool> watchdog_closed{false};
        std::thread watchdog([&, done = read_all.get_future()] {
            if (done.wait_for(10s) == std::future_status::ready) return;
            watchdog_closed = true;
            theirs.shutdown(tcp::socket::shutdown_send);
        });
        auto read_to_end = [&]() -> Task<std::vector<std::byte>> {
            std::vector<std::byte> got;
            std::array<std::byte, 1024> buf{};
            for (;;) {
                if (got.size() == total)
                    asio::post(home, [&theirs] { theirs.shutdown(tcp::socket::shutdown_send); });
                auto n = co_await ours->read(buf);
                if (!n || *n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            co_return got;
        };
        EXPECT_EQ(run_task(home, read_to_end()), sent);
        read_all.set_value();
        watchdog.join();
        EXPECT_FALSE(watchdog_closed) << "a read in place blocked the thread";
        EXPECT_TRUE(ours->closed_by_peer());
    }
}

}  // namespace
}  // namespace quillon
