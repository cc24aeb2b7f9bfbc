// The VMess stream's key material (the key derived from the user id, the session's body keys
// and everything the KDF makes of them) leaves nothing behind in the heap: every block that
// held some is wiped before it goes back. The user id itself is not looked for: it is the
// server record's text, which the catalogue and the page hold as they hold every field.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "freed_memory_probe.h"
#include "proto/vmess.h"
#include "proto/vmess_codec.h"
#include "stream/memory_stream.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using testing::FreedMemoryProbe;
using testing::run_task;

std::span<const std::byte> bytes_of(const auto& v) { return std::as_bytes(std::span(v)); }

TEST(VmessSecrets, NoFreedBlockHoldsTheKeyOfTheUserId) {
    const VlessUserId id = *parse_vless_user_id("b831381d-6324-4d53-ad4f-8cda48b30811");
    const SecretBytes cmd = vmess_cmd_key(id);
    asio::io_context io;
    {
        FreedMemoryProbe probe({cmd});
        run_task(io, [&]() -> Task<void> {
            auto pair = make_memory_stream_pair(io.get_executor());
            TargetAddress target{"example.com", 443};
            auto vmess = co_await vmess_handshake(std::move(pair.a), id, "auto", std::move(target));
            CO_ASSERT_TRUE(vmess);
            const std::string request = "request";
            CO_ASSERT_TRUE(co_await write_all(**vmess, as_bytes(request)));
            CO_ASSERT_TRUE(co_await (*vmess)->shutdown());
        }());
        EXPECT_GT(probe.blocks(), 0u);
        EXPECT_EQ(probe.hits(), 0u);
    }
}

// The session's keys through a sealer and an opener of each body security, made, used and
// dropped while the probe looks.
TEST(VmessSecrets, NoFreedBlockHoldsTheSessionKeys) {
    std::uint8_t random[33];
    for (std::uint8_t i = 0; i < 33; ++i) random[i] = static_cast<std::uint8_t>(0xC0 ^ (i * 37));
    for (VmessSecurity security : {VmessSecurity::aes_128_gcm, VmessSecurity::chacha20_poly1305}) {
        const VmessSession s = vmess_session(random, security);
        const auto len_key = vmess_kdf(s.response_key, std::vector<std::string_view>{"AEAD Resp Header Len Key"});
        const auto header_key = vmess_kdf(s.response_key, std::vector<std::string_view>{"AEAD Resp Header Key"});
        FreedMemoryProbe probe({s.request_key, s.response_key, std::as_bytes(std::span(len_key).first(16)),
                                std::as_bytes(std::span(header_key).first(16))});
        {
            const VmessSession copy = vmess_session(random, security);
            VmessSealer sealer;
            ASSERT_TRUE(sealer.init(copy, {}));
            const std::string payload(5000, 'x');
            ASSERT_TRUE(sealer.seal(as_bytes(payload)));
            VmessOpener opener;
            ASSERT_TRUE(opener.init(copy));
            (void)opener.space();
        }
        EXPECT_GT(probe.blocks(), 0u);
        EXPECT_EQ(probe.hits(), 0u);
    }
}

}  // namespace
}  // namespace quillon
