#include "proto/mux_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "proto/mux_codec.h"
#include "ss_test_support.h"
#include "stream/memory_stream.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using ss_test::bytes;
using ss_test::hex;

using testing::run_task;

std::string hex_of(const std::vector<std::uint8_t>& v) { return hex(std::as_bytes(std::span(v))); }

// What has arrived at `s` so far, without waiting for its end.
std::string read_some_hex(asio::io_context& ctx, Stream& s) {
    std::vector<std::byte> buf(1 << 17);
    auto n = run_task(ctx, s.read(buf));
    EXPECT_TRUE(n.ok());
    return n ? hex(std::span(buf).first(*n)) : "";
}

// The first write opens the session naming the target, later ones keep it, shutdown ends it
// and leaves the connection open for the server's side; a write larger than one frame's
// data is taken in part.
TEST(MuxStream, FramesWhatItSends) {
    asio::io_context ctx;
    auto pair = make_memory_stream_pair(ctx.get_executor());
    StreamPtr mux = mux_session_open(std::move(pair.a), {"127.0.0.1", 8388});
    ASSERT_EQ(*run_task(ctx, mux->write(bytes("hi"))), 2u);
    EXPECT_EQ(read_some_hex(ctx, *pair.b), "000c00010101012" "0c4017f00000100026869");
    ASSERT_EQ(*run_task(ctx, mux->write(bytes("abc"))), 3u);
    EXPECT_EQ(read_some_hex(ctx, *pair.b), "00040001020100036162" "63");

    const std::vector<std::byte> big(k_mux_max_data + 10, std::byte{0x5a});
    EXPECT_EQ(*run_task(ctx, mux->write(big)), k_mux_max_data);
    std::vector<std::uint8_t> expected;
    append_mux_keep(expected, 1, std::span(big).first(k_mux_max_data));
    std::string got;
    while (got.size() < 2 * expected.size()) got += read_some_hex(ctx, *pair.b);
    EXPECT_EQ(got, hex_of(expected));

    ASSERT_TRUE(run_task(ctx, mux->shutdown()));
    EXPECT_EQ(read_some_hex(ctx, *pair.b), "000400010300");
    EXPECT_FALSE(run_task(ctx, mux->write(bytes("x"))));

    // The connection is still open: the server's data comes, then its end.
    std::vector<std::uint8_t> reply;
    append_mux_keep(reply, 1, bytes("pong"));
    append_mux_end(reply, 1);
    ASSERT_TRUE(run_task(ctx, write_all(*pair.b, std::as_bytes(std::span(reply)))));
    std::vector<std::byte> buf(64);
    auto n = run_task(ctx, mux->read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "pong");
    n = run_task(ctx, mux->read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(MuxStream, ConnectionEndingBeforeTheSessionIsAnError) {
    asio::io_context ctx;
    auto pair = make_memory_stream_pair(ctx.get_executor());
    StreamPtr mux = mux_session_open(std::move(pair.a), {"h.example", 1});
    std::vector<std::uint8_t> reply;
    append_mux_keep(reply, 1, bytes("partial"));
    ASSERT_TRUE(run_task(ctx, write_all(*pair.b, std::as_bytes(std::span(reply)))));
    pair.b.reset();
    std::vector<std::byte> buf(64);
    auto n = run_task(ctx, mux->read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 7u);
    n = run_task(ctx, mux->read(buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, "mux: connection closed before the session ended");
}

}  // namespace
}  // namespace quillon
