#pragma once
// Byte helpers and a second, independent Shadowsocks decoder for the tests: it opens each
// block with plain EVP calls and an explicit nonce, sharing no code with the opener.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ss_codec.h"

namespace quillon::ss_test {

inline std::string hex(std::span<const std::byte> b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::byte x : b) {
        s += digits[std::to_integer<int>(x) >> 4];
        s += digits[std::to_integer<int>(x) & 15];
    }
    return s;
}

inline std::vector<std::byte> unhex(std::string_view s) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(std::byte(nibble(s[i]) << 4 | nibble(s[i + 1])));
    }
    return out;
}

inline std::span<const std::byte> bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline std::string text(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Splits one direction's bytes into chunk payloads; nullopt on any damage or a
// truncated tail. The nonce counter is implied by the chunk position, so the payloads
// also prove which nonces were used.
inline std::optional<std::vector<std::string>> reference_open(std::span<const std::byte> master,
                                                               std::span<const std::byte> wire) {
    const std::size_t key = master.size();
    if (wire.size() < key) return std::nullopt;
    const auto subkey = ss_subkey(master, wire.first(key));
    const EVP_CIPHER* cipher = key == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    std::uint64_t counter = 0;
    auto open = [&](std::span<const std::byte> block, std::string& out) {
        unsigned char nonce[12] = {};
        for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(counter >> (8 * i));
        ++counter;
        const std::size_t n = block.size() - 16;
        out.resize(n);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        std::vector<unsigned char> tag(16);
        std::memcpy(tag.data(), block.data() + n, 16);
        bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr,
                                     reinterpret_cast<const unsigned char*>(subkey.data()),
                                     nonce) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                    reinterpret_cast<const unsigned char*>(block.data()),
                                    static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len,
                                      &len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    };
    std::vector<std::string> chunks;
    std::size_t pos = key;
    while (pos < wire.size()) {
        std::string length;
        if (wire.size() - pos < 18 || !open(wire.subspan(pos, 18), length)) return std::nullopt;
        pos += 18;
        const std::size_t n = static_cast<unsigned char>(length[0]) << 8 |
                              static_cast<unsigned char>(length[1]);
        std::string payload;
        if (wire.size() - pos < n + 16 || !open(wire.subspan(pos, n + 16), payload)) {
            return std::nullopt;
        }
        pos += n + 16;
        chunks.push_back(std::move(payload));
    }
    return chunks;
}

// The server side of a test: a fresh random salt, as a server draws for every response, then
// blocks sealed one by one, so that a test can also send what a well-behaved sealer never
// would (empty or oversized chunks).
struct PeerWire {
    SecretBytes master;
    std::vector<std::byte> wire;
    SsAead aead;

    explicit PeerWire(std::size_t key_length = 32, std::string_view password = "secret")
        : master(ss_master_key(password, key_length)), wire(key_length) {
        EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(wire.data()), static_cast<int>(wire.size())), 1);
        EXPECT_TRUE(aead.init(ss_subkey(master, wire), true));
    }

    void block(std::span<const std::byte> plain) {
        const std::size_t at = wire.size();
        wire.resize(at + plain.size() + ss_tag_size);
        ASSERT_TRUE(aead.seal(plain, wire.data() + at));
    }
    void length(std::size_t n) {
        const std::byte be[2] = {std::byte(n >> 8), std::byte(n & 0xFF)};
        block(be);
    }
    void chunk(std::span<const std::byte> payload) {
        length(payload.size());
        block(payload);
    }
};

}  // namespace quillon::ss_test
