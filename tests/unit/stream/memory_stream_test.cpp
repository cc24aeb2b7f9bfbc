/*
 * Checks the in-memory stream pair that other tests use as a network: bytes written to one end are
 * read from the other, with separate directions and separate options for each end. A read that
 * returns 0 bytes means the peer has finished, which is distinct from an error. The options can
 * shorten reads and writes or make an end fail from a chosen operation on. The last test bounces
 * single bytes between two coroutines on several threads to exercise the wake-up of a waiting
 * reader.
 */
#include "stream/memory_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "stream/run_task.h"

namespace quillon {
namespace {

using testing::bytes_of;
using testing::run_task;
using testing::text_of;

TEST(MemoryStream, BytesCrossInOrderAndShutdownEndsThePeersStream) {
    asio::io_context io;
    auto [a, b] = make_memory_stream_pair(io.get_executor());
    run_task(io, [&]() -> Task<void> {
        EXPECT_TRUE(co_await write_all(*a, as_bytes("hello ")));
        EXPECT_TRUE(co_await write_all(*a, as_bytes("world")));
        EXPECT_TRUE(co_await a->shutdown());
        std::array<std::byte, 11> got{};
        EXPECT_TRUE(co_await read_exact(*b, got, "eof"));
        EXPECT_EQ(text_of(got), "hello world");
        auto end = co_await b->read(got);
        // The plain gtest ASSERT macros use return, which a coroutine does not allow, so the CO_
        // ones are used where a later line needs the result.
        CO_ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        // The other direction is still open after a's half-close.
        EXPECT_TRUE(co_await write_all(*b, as_bytes("back")));
        std::array<std::byte, 4> back{};
        EXPECT_TRUE(co_await read_exact(*a, back, "eof"));
        EXPECT_EQ(text_of(back), "back");
    }());
}

TEST(MemoryStream, ShortReadsAndWritesStillCarryEverything) {
    asio::io_context io;
    // The first options belong to a and the second to b, so a's writes take at most 3 bytes and
    // b's reads give at most 1.
    auto [a, b] = make_memory_stream_pair(io.get_executor(), {.max_write = 3}, {.max_read = 1});
    run_task(io, [&]() -> Task<void> {
        auto n = co_await a->write(as_bytes("abcdefgh"));
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u);
        // The single write above took "abc", so the rest starts at "d"; write_all repeats short
        // writes until the rest is through.
        EXPECT_TRUE(co_await write_all(*a, as_bytes("defgh")));
        std::array<std::byte, 8> got{};
        auto one = co_await b->read(got);
        CO_ASSERT_TRUE(one);
        EXPECT_EQ(*one, 1u);
        // One byte is already in got, so this fills the remaining seven, one per read.
        EXPECT_TRUE(co_await read_exact(*b, std::span(got).subspan(1), "eof"));
        EXPECT_EQ(text_of(got), "abcdefgh");
    }());
}

TEST(MemoryStream, FailureStartsAtTheChosenOperationAndSticks) {
    asio::io_context io;
    auto [a, b] = make_memory_stream_pair(
        io.get_executor(), {.fail_at_op = 3, .fail_error = Error::other("boom")});
    run_task(io, [&]() -> Task<void> {
        EXPECT_TRUE(co_await a->write(as_bytes("x")));  // op 1
        EXPECT_TRUE(co_await a->flush());               // op 2
        auto third = co_await a->write(as_bytes("y"));
        CO_ASSERT_FALSE(third);
        EXPECT_EQ(third.error(), Error::other("boom"));
        std::array<std::byte, 1> buf{};
        auto fourth = co_await a->read(buf);
        CO_ASSERT_FALSE(fourth);
        EXPECT_EQ(fourth.error(), Error::other("boom"));
    }());
}

TEST(MemoryStream, ReadExactReportsAnEarlyEndWithTheCallersText) {
    asio::io_context io;
    auto [a, b] = make_memory_stream_pair(io.get_executor());
    run_task(io, [&]() -> Task<void> {
        EXPECT_TRUE(co_await write_all(*a, as_bytes("ab")));
        EXPECT_TRUE(co_await a->shutdown());
        std::array<std::byte, 3> buf{};
        // Two bytes arrive for a buffer of three. The end is then an error, because read_exact
        // promises a full buffer.
        auto st = co_await read_exact(*b, buf, "test: short");
        CO_ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::eof("test: short"));
    }());
}

TEST(MemoryStream, DroppingAnEndEndsThePeersReadsAndFailsItsWrites) {
    asio::io_context io;
    auto [a, b] = make_memory_stream_pair(io.get_executor());
    run_task(io, [&]() -> Task<void> {
        EXPECT_TRUE(co_await write_all(*a, as_bytes("last")));
        // Destroys the end without a shutdown. Bytes already written stay readable, then the peer
        // sees a normal end, but its writes fail because nobody can read them.
        a.reset();
        std::array<std::byte, 8> buf{};
        auto n = co_await b->read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(text_of(std::span(buf).first(*n)), "last");
        auto end = co_await b->read(buf);
        CO_ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        EXPECT_FALSE(co_await b->write(as_bytes("x")));
    }());
}

// A reader parked on an empty pipe is woken by a writer on another thread; many rounds give a
// lost wake-up a chance to show as a hang.
TEST(MemoryStream, PingPongAcrossThreads) {
    asio::io_context io;
    auto [a, b] = make_memory_stream_pair(io.get_executor(), {.max_read = 1}, {});
    constexpr int k_rounds = 2000;
    // Sends back what it reads until the peer ends or an error occurs, then closes its own
    // direction.
    auto echo = [&](Stream& s) -> Task<void> {
        std::array<std::byte, 1> buf{};
        for (;;) {
            auto n = co_await s.read(buf);
            if (!n || *n == 0) break;
            if (!co_await write_all(s, buf)) break;
        }
        co_await s.shutdown();
    };
    // The echo makes progress once run_task below drives the io_context. The echo closure and both
    // ends are locals of the test, so they outlive the coroutine.
    asio::co_spawn(io, echo(*b), asio::detached);
    int rounds = 0;
    run_task(io, [&]() -> Task<void> {
        std::array<std::byte, 1> buf{};
        for (int i = 0; i < k_rounds; ++i) {
            // The value wraps, so round 256 sends 0 again. The check below casts the same way and
            // compares equal.
            buf[0] = static_cast<std::byte>(i);
            if (!co_await write_all(*a, buf)) break;
            if (!co_await read_exact(*a, buf, "eof")) break;
            if (buf[0] != static_cast<std::byte>(i)) break;
            ++rounds;
        }
        // Ends the echo: its read returns 0 and the loop stops.
        co_await a->shutdown();
    }(), 4);
    // A failed step leaves the loop early instead of asserting, so it shows here as a count below
    // 2000.
    EXPECT_EQ(rounds, k_rounds);
}

}  // namespace
}  // namespace quillon
