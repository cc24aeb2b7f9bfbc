#include "proto/ss_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ss_test_support.h"

namespace quillon {
namespace {

using ss_test::bytes;
using ss_test::PeerWire;
using ss_test::hex;
using ss_test::unhex;

// Expected values below were computed independently (python3 hashlib/hmac and the
// cryptography package's AESGCM and ChaCha20Poly1305), not with this code.

TEST(SsKeyLength, Methods) {
    EXPECT_EQ(*ss_key_length("aes-128-gcm"), 16u);
    EXPECT_EQ(*ss_key_length("aes-256-gcm"), 32u);
    EXPECT_EQ(*ss_key_length("chacha20-ietf-poly1305"), 32u);
    EXPECT_EQ(ss_method("chacha20-ietf-poly1305")->cipher, SsCipher::chacha20_poly1305);
    EXPECT_EQ(ss_method("aes-256-gcm")->cipher, SsCipher::aes_gcm);
    for (std::string_view method :
         {"chacha20-poly1305", "xchacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305", "AES-256-GCM", "aes-192-gcm", ""}) {
        const auto r = ss_key_length(method);
        ASSERT_FALSE(r.ok()) << method;
        EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
        EXPECT_EQ(r.error().text,
                  "ss method " + std::string(method) + " unsupported (use aes-*-gcm or chacha20-ietf-poly1305)");
    }
}

TEST(SsKeys, MasterKey) {
    struct Case {
        std::string_view password;
        std::size_t length;
        std::string_view key;
    };
    const Case cases[] = {
        {"foobar", 16, "3858f62230ac3c915f300c664312c63f"},  // MD5(pw)
        {"foobar", 32, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"},
        {"p\xC3\xA4ss w\xC3\xB6rd", 32,
         "75755b385f99d8386dcb1ed74e7c752578631b548e9335e90fdeebd45c636c5a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(ss_master_key(c.password, c.length)), c.key) << c.password << " " << c.length;
    }
}

TEST(SsKeys, Subkey) {
    struct Case {
        std::string_view master;
        std::string_view salt;
        std::string_view subkey;
    };
    const Case cases[] = {
        {"3858f62230ac3c915f300c664312c63f", "000102030405060708090a0b0c0d0e0f",
         "e59e945699e8699144c332b9e641ef65"},
        {"3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(ss_subkey(unhex(c.master), unhex(c.salt))), c.subkey);
    }
}

// aes-128-gcm, password "foobar", salt 00..0f: the chunk carrying "hello", nonces 0 and 1.
constexpr std::string_view hello_salt = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view hello_chunk =
    "f84b9cc69ae6388cf048d4698de9491ca6e15761c1b623fa94803f4a9586911f824240b6bde8c9";

// chacha20-ietf-poly1305, password "foobar", salt 00..1f: "hello" (nonces 0 and 1), then
// "world!" (nonces 2 and 3). The subkey is the aes-256-gcm one of SsKeys.Subkey: only the
// AEAD differs.
constexpr std::string_view chacha_salt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view chacha_chunks =
    "5d928c1cfb3122f507f35f22a7e52bf8f7bfc7e7dd301fb288ad174e3e1e3ac4c53ea7748f656e"
    "f820389db0a2ad873296b63a91ea30167f324fd94f4dd59070c977f170a7e59034e03e0f0387a077";

TEST(SsSealer, SealsKnownChunk) {
    SsSealer sealer;
    ASSERT_TRUE(sealer.init(ss_master_key("foobar", 16), unhex(hello_salt)));
    ASSERT_TRUE(sealer.seal(bytes("hello")));
    EXPECT_EQ(hex(sealer.unsent()), hello_chunk);
    EXPECT_EQ(sealer.counter(), 2u);

    // Unsent bytes stay until consumed, and a consumed buffer starts over.
    sealer.consume(10);
    EXPECT_EQ(hex(sealer.unsent()), hello_chunk.substr(20));
    sealer.consume(1000);
    EXPECT_TRUE(sealer.unsent().empty());
}

TEST(SsSealer, SealsKnownChachaChunks) {
    SsSealer sealer;
    ASSERT_TRUE(sealer.init(ss_master_key("foobar", 32), unhex(chacha_salt), SsCipher::chacha20_poly1305));
    ASSERT_TRUE(sealer.seal(bytes("hello")));
    ASSERT_TRUE(sealer.seal(bytes("world!")));
    EXPECT_EQ(hex(sealer.unsent()), chacha_chunks);
    EXPECT_EQ(sealer.counter(), 4u);
}

TEST(SsSealer, ChunkSizeLimits) {
    SsSealer sealer;
    ASSERT_TRUE(sealer.init(ss_master_key("x", 32), std::vector<std::byte>(32)));
    const std::vector<std::byte> big(SsSealer::max_payload + 1);
    EXPECT_FALSE(sealer.seal(big));
    // Two full chunks fit (the address chunk and a data chunk go out together).
    EXPECT_TRUE(sealer.seal(std::span(big).first(SsSealer::max_payload)));
    EXPECT_TRUE(sealer.seal(std::span(big).first(SsSealer::max_payload)));
    EXPECT_EQ(sealer.unsent().size(), 2 * (SsSealer::max_payload + SsSealer::chunk_overhead));
}

// Feeds `wire` to the opener in pieces of `step` bytes and collects the plaintext; stops
// at the first error, which is returned in `error`.
std::string open_all(SsOpener& opener, std::span<const std::byte> wire, std::size_t step,
                     std::optional<Error>& error) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        if (auto s = opener.open(); !s) {
            error = s.error();
            return out;
        }
        const auto plain = opener.plaintext();
        if (!plain.empty()) {
            out.append(reinterpret_cast<const char*>(plain.data()), plain.size());
            opener.consume(plain.size());
            continue;
        }
        if (pos == wire.size()) {
            if (auto s = opener.finish(); !s) error = s.error();
            return out;
        }
        const auto space = opener.space();
        const std::size_t n = std::min({step, space.size(), wire.size() - pos});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n, space.begin());
        opener.commit(n);
        pos += n;
    }
}

TEST(SsOpener, OpensKnownChunkInAnyPieces) {
    const auto wire = unhex(std::string(hello_salt) + std::string(hello_chunk));
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
        SsSaltHistory seen(4);
        SsOpener opener;
        ASSERT_TRUE(opener.init(ss_master_key("foobar", 16), {}, seen));
        std::optional<Error> error;
        EXPECT_EQ(open_all(opener, wire, step, error), "hello") << step;
        EXPECT_FALSE(error) << error->text;
    }
}

TEST(SsOpener, OpensKnownChachaChunksAndRefusesThemAsAesGcm) {
    const auto wire = unhex(std::string(chacha_salt) + std::string(chacha_chunks));
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
        SsSaltHistory seen(4);
        SsOpener opener;
        ASSERT_TRUE(opener.init(ss_master_key("foobar", 32), {}, seen, SsCipher::chacha20_poly1305));
        std::optional<Error> error;
        EXPECT_EQ(open_all(opener, wire, step, error), "helloworld!") << step;
        EXPECT_FALSE(error) << error->text;
    }
    // The same key and salt under AES-256-GCM: the first length block fails its tag.
    SsSaltHistory seen(4);
    SsOpener opener;
    ASSERT_TRUE(opener.init(ss_master_key("foobar", 32), {}, seen, SsCipher::aes_gcm));
    std::optional<Error> error;
    EXPECT_EQ(open_all(opener, wire, 1000, error), "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "ss: aead open failed (ctr=0, blen=2, tlen=16)");
    // ChaCha20-Poly1305 has no 16-byte key.
    SsOpener short_key;
    EXPECT_FALSE(short_key.init(ss_master_key("foobar", 16), {}, seen, SsCipher::chacha20_poly1305));
}

TEST(SsOpener, ZeroLengthChunkIsSkipped) {
    PeerWire peer;
    peer.length(0);
    peer.chunk(bytes("after"));
    SsSaltHistory seen(4);
    SsOpener opener;
    ASSERT_TRUE(opener.init(peer.master, {}, seen));
    std::optional<Error> error;
    EXPECT_EQ(open_all(opener, peer.wire, 5, error), "after");
    EXPECT_FALSE(error);
}

TEST(SsOpener, Failures) {
    struct Case {
        const char* name;
        std::size_t tamper_at;  // offset from the end of the salt; SIZE_MAX: none
        std::size_t first_length;
        ErrorKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {"first length tag", 2, 5, ErrorKind::invalid_data,
         "ss: aead open failed (ctr=0, blen=2, tlen=16)"},
        {"first length ciphertext", 0, 5, ErrorKind::invalid_data,
         "ss: aead open failed (ctr=0, blen=2, tlen=16)"},
        {"first payload", 18, 5, ErrorKind::invalid_data,
         "ss: aead open failed (ctr=1, blen=5, tlen=16)"},
        {"length above 0x3fff", SIZE_MAX, 0x4000, ErrorKind::invalid_data,
         "ss: chunk length 16384 above 16383"},
        {"largest length", SIZE_MAX, 0xFFFF, ErrorKind::invalid_data,
         "ss: chunk length 65535 above 16383"},
    };
    for (const auto& c : cases) {
        PeerWire peer;
        peer.length(c.first_length);
        peer.block(bytes("hello"));
        peer.chunk(bytes("more"));
        if (c.tamper_at != SIZE_MAX) peer.wire[32 + c.tamper_at] ^= std::byte{0x01};
        SsSaltHistory seen(4);
        SsOpener opener;
        ASSERT_TRUE(opener.init(peer.master, {}, seen));
        std::optional<Error> error;
        EXPECT_EQ(open_all(opener, peer.wire, 1000, error), "") << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->text, c.text) << c.name;
        // The stream is unusable afterwards.
        EXPECT_EQ(opener.open().error().text, c.text) << c.name;
    }
}

TEST(SsOpener, TruncationIsReportedOnlyInsideASaltOrChunk) {
    PeerWire peer;
    peer.chunk(bytes("hello"));  // 32 salt + 18 + 21
    struct Case {
        std::size_t cut;
        bool truncated;
    };
    const Case cases[] = {
        {0, false},   // nothing arrived
        {1, true},    // inside the salt
        {31, true},
        {32, false},  // salt only: the server sent no chunk yet
        {40, true},   // inside the length block
        {50, true},   // length opened, payload missing
        {70, true},   // one byte short of the payload's tag
        {71, false},  // whole chunk
    };
    for (const auto& c : cases) {
        SsSaltHistory seen(4);
        SsOpener opener;
        ASSERT_TRUE(opener.init(peer.master, {}, seen));
        std::optional<Error> error;
        open_all(opener, std::span(peer.wire).first(c.cut), 3, error);
        if (c.truncated) {
            ASSERT_TRUE(error) << c.cut;
            EXPECT_EQ(error->kind, ErrorKind::end_of_file);
            EXPECT_EQ(error->text, "ss: truncated chunk");
        } else {
            EXPECT_FALSE(error) << c.cut << ": " << error->text;
        }
    }
}

// Many chunks of every size up to the protocol maximum, in reads of varying size: the
// buffer compaction must never lose or reorder a byte.
TEST(SsOpener, LongStreamRoundTrip) {
    std::mt19937 rng(7);
    PeerWire peer;
    std::string expected;
    for (std::size_t len : {std::size_t{1}, SsOpener::max_length, std::size_t{16128}, std::size_t{300},
                            SsOpener::max_length, std::size_t{2}, std::size_t{9000},
                            SsOpener::max_length}) {
        std::string payload(len, '\0');
        for (auto& ch : payload) ch = static_cast<char>(rng());
        peer.chunk(bytes(payload));
        expected += payload;
    }
    for (std::size_t step : {std::size_t{16384}, std::size_t{4099}, std::size_t{17}}) {
        SsSaltHistory seen(4);
        SsOpener opener;
        ASSERT_TRUE(opener.init(peer.master, {}, seen));
        std::optional<Error> error;
        EXPECT_TRUE(open_all(opener, peer.wire, step, error) == expected) << step;
        EXPECT_FALSE(error);
    }
}

// Feeds `wire` in pieces of `step` bytes and drains it with read_into() into a buffer of
// `out_size` bytes; stops at the first error.
std::string read_into_all(SsOpener& opener, std::span<const std::byte> wire, std::size_t step,
                          std::size_t out_size, std::optional<Error>& error) {
    std::string out;
    std::vector<std::byte> buf(out_size);
    std::size_t pos = 0;
    for (;;) {
        std::size_t n = 0;
        const Status s = opener.read_into(buf, n);
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (!s) {
            error = s.error();
            return out;
        }
        if (n > 0) continue;
        if (pos == wire.size()) {
            if (auto f = opener.finish(); !f) error = f.error();
            return out;
        }
        const auto space = opener.space();
        const std::size_t m = std::min({step, space.size(), wire.size() - pos});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), m, space.begin());
        opener.commit(m);
        pos += m;
    }
}

// Caller buffers smaller than a chunk take the in-place path, larger ones get payloads
// opened straight into them, several per call.
TEST(SsOpener, ReadIntoCallerBuffersOfAnySize) {
    std::mt19937 rng(11);
    PeerWire peer;
    std::string expected;
    for (std::size_t len : {std::size_t{5}, SsOpener::max_length, std::size_t{0}, std::size_t{16128},
                            std::size_t{1}, std::size_t{300}, SsOpener::max_length}) {
        std::string payload(len, '\0');
        for (auto& ch : payload) ch = static_cast<char>(rng());
        if (len == 0) {
            peer.length(0);  // a length block alone
        } else {
            peer.chunk(bytes(payload));
        }
        expected += payload;
    }
    for (std::size_t out_size : {std::size_t{1}, std::size_t{299}, SsOpener::max_length, std::size_t{65536}}) {
        for (std::size_t step : {std::size_t{65536}, std::size_t{4099}, std::size_t{7}}) {
            SsSaltHistory seen(4);
            SsOpener opener;
            ASSERT_TRUE(opener.init(peer.master, {}, seen));
            std::optional<Error> error;
            EXPECT_TRUE(read_into_all(opener, peer.wire, step, out_size, error) == expected) << out_size << "/" << step;
            EXPECT_FALSE(error) << out_size << "/" << step << ": " << (error ? error->text : "");
        }
    }
}

// Hands `wire` to the opener in one transport read.
void receive_whole(SsOpener& opener, std::span<const std::byte> wire) {
    const auto space = opener.space();
    ASSERT_GE(space.size(), wire.size());
    std::copy(wire.begin(), wire.end(), space.begin());
    opener.commit(wire.size());
}

// A payload that does not fit what is left of the caller's buffer waits for the next call,
// which opens it straight into that buffer, rather than being opened in place and copied.
TEST(SsOpener, ReadIntoStopsBeforeAPayloadThatNoLongerFits) {
    PeerWire peer;
    peer.chunk(bytes("0123456789"));
    peer.chunk(bytes("abcdefghij"));
    SsSaltHistory seen(4);
    SsOpener opener;
    ASSERT_TRUE(opener.init(peer.master, {}, seen));
    receive_whole(opener, peer.wire);
    std::vector<std::byte> buf(15);
    std::string got;
    for (int call = 0; call < 2; ++call) {
        std::size_t n = 0;
        ASSERT_TRUE(opener.read_into(buf, n).ok());
        got += std::string(reinterpret_cast<const char*>(buf.data()), n) + "|";
    }
    EXPECT_EQ(got, "0123456789|abcdefghij|");
}

TEST(SsOpener, ReadIntoDeliversWhatWasOpenedBeforeAFailure) {
    PeerWire peer;
    peer.chunk(bytes("hello"));
    peer.chunk(bytes("more"));
    peer.wire.back() ^= std::byte{0x01};  // the second payload's tag
    SsSaltHistory seen(4);
    SsOpener opener;
    ASSERT_TRUE(opener.init(peer.master, {}, seen));
    receive_whole(opener, peer.wire);
    std::vector<std::byte> buf(100);
    std::size_t n = 0;
    const Status first = opener.read_into(buf, n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), "hello");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text, "ss: aead open failed (ctr=3, blen=4, tlen=16)");
    EXPECT_EQ(opener.read_into(buf, n).error().text, first.error().text);
    EXPECT_EQ(n, 0u);
}

// A relay holds back what it sends while ready() says that more is at hand, so ready() must
// never be true while the next read_into() still needs ciphertext. Checked after every byte
// of a salt, chunks (one of length zero, one larger than the caller's buffer) and a tampered
// length, with the ready() before each read_into() against what that read_into() did.
TEST(SsOpener, ReadyOnlyWhenTheNextReadNeedsNoMoreCiphertext) {
    PeerWire peer;
    peer.chunk(bytes("hello"));
    peer.length(0);
    peer.chunk(bytes("world!"));
    peer.chunk(bytes("tampered"));
    peer.wire[peer.wire.size() - (2 + 2 * ss_tag_size + 8) + 2] ^= std::byte{0x01};  // its length's tag

    SsSaltHistory seen(4);
    SsOpener opener;
    ASSERT_TRUE(opener.init(peer.master, {}, seen));
    EXPECT_FALSE(opener.ready());
    std::string got;
    std::optional<Error> error;
    std::size_t ready_count = 0;
    for (std::size_t pos = 0; pos < peer.wire.size() && !error; ++pos) {
        opener.space()[0] = peer.wire[pos];
        opener.commit(1);
        for (;;) {
            const bool ready = opener.ready();
            ready_count += ready;
            std::byte buf[3];
            std::size_t n = 0;
            const Status s = opener.read_into(buf, n);
            got.append(reinterpret_cast<const char*>(buf), n);
            EXPECT_EQ(ready, n > 0 || !s) << "after byte " << pos;
            if (!s) error = s.error();
            if (!s || n == 0) break;
        }
    }
    EXPECT_EQ(got, "helloworld!");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "ss: aead open failed (ctr=5, blen=2, tlen=16)");
    EXPECT_GE(ready_count, 5u);
}

// Salts are told apart per key, and past its capacity the history forgets the oldest first.
TEST(SsSaltHistory, RecordsEachSaltOncePerKeyWithinItsCapacity) {
    const auto key_a = ss_master_key("a", 32);
    const auto key_b = ss_master_key("b", 32);
    const std::vector<std::byte> salt1(32, std::byte{1}), salt2(32, std::byte{2}), salt3(32, std::byte{3});
    SsSaltHistory seen(3);
    EXPECT_TRUE(seen.record(key_a, salt1));
    EXPECT_FALSE(seen.record(key_a, salt1));
    EXPECT_TRUE(seen.record(key_b, salt1));   // another key
    EXPECT_TRUE(seen.record(key_a, salt2));   // three recorded: full
    EXPECT_TRUE(seen.record(key_a, salt3));   // the oldest, (key_a, salt1), goes
    EXPECT_FALSE(seen.record(key_b, salt1));
    EXPECT_FALSE(seen.record(key_a, salt3));
    EXPECT_TRUE(seen.record(key_a, salt1));
}

// Streams on many threads record into the one history at once: each salt is new to exactly
// one of them.
TEST(SsSaltHistory, EachSaltIsNewToOneThreadOnly) {
    const auto key = ss_master_key("k", 16);
    constexpr int salts = 2000;
    SsSaltHistory seen(salts);
    std::vector<int> new_to(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < new_to.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < salts; ++i) {
                std::vector<std::byte> salt(16);
                salt[0] = std::byte(i);
                salt[1] = std::byte(i >> 8);
                new_to[t] += seen.record(key, salt);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(new_to[0] + new_to[1] + new_to[2] + new_to[3], salts);
}

}  // namespace
}  // namespace quillon
