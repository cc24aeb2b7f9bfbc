// The Shadowsocks stream's secrets (the password, the master key, the subkeys) leave nothing
// behind in the heap: every block that held one is wiped before it goes back.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>

#include "freed_memory_probe.h"
#include "proto/shadowsocks.h"
#include "proto/ss_codec.h"
#include "ss_test_support.h"
#include "stream/memory_stream.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using ss_test::bytes;
using ss_test::PeerWire;
using testing::FreedMemoryProbe;
using testing::run_task;

TEST(SsSecrets, NoFreedBlockHoldsTheKeysOrThePassword) {
    // Long enough that any std::string copy of it lives on the heap.
    const std::string password = "a password too long for a string's own buffer";
    const auto master = ss_master_key(password, 32);
    PeerWire server(32, password);
    server.chunk(bytes("hello"));
    const auto receiving_subkey = ss_subkey(master, std::span(server.wire).first(32));

    asio::io_context io;
    std::string got;
    {
        FreedMemoryProbe probe({bytes(password), master, receiving_subkey});
        // A whole connection, made, used and dropped while the probe looks.
        run_task(io, [&]() -> Task<void> {
            auto pair = make_memory_stream_pair(io.get_executor());
            TargetAddress target{"example.com", 443};
            auto ss = co_await ss_connect(std::move(pair.a), "aes-256-gcm", password, std::move(target));
            CO_ASSERT_TRUE(ss);
            CO_ASSERT_TRUE(co_await write_all(**ss, bytes("request")));
            CO_ASSERT_TRUE(co_await write_all(*pair.b, server.wire));
            CO_ASSERT_TRUE(co_await pair.b->shutdown());
            std::vector<std::byte> buf(100);
            for (;;) {
                auto n = co_await (*ss)->read(buf);
                CO_ASSERT_TRUE(n);
                if (*n == 0) break;
                got += ss_test::text(std::span(buf).first(*n));
            }
        }());
        EXPECT_GT(probe.blocks(), 0u);
        EXPECT_EQ(probe.hits(), 0u);
    }
    EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace quillon
