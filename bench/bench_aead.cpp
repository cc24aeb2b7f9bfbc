// ChaCha20-Poly1305 of every library Debian offers for it, on the chunks a Shadowsocks
// stream seals: a 16383-byte payload and its 2-byte length, each with its own nonce under one
// key, as SsAead does them. "ours" is SsAead itself (OpenSSL's EVP, the context keyed once
// and only the nonce set per chunk); the others call each library the cheapest way it offers
// for the same work. Bytes per second count payload bytes, so that CPU-s/GiB of a row is
// 2^30 / its rate: what opening or sealing a download costs at the least with that library.
// AES-GCM rows of both libraries the stream can use stand beside them for scale.
//
//   bench_aead [--benchmark_filter=REGEX] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proto/ss_codec.h"

#if QUILLON_BENCH_SODIUM
#include <sodium.h>
#endif
#if QUILLON_BENCH_NETTLE
#include <nettle/chacha-poly1305.h>
#endif
#if QUILLON_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace {

using quillon::SsAead;
using quillon::SsCipher;

constexpr std::size_t k_payload = 0x3FFF;  // the largest chunk a server may send
constexpr std::size_t k_tag = 16;

struct Chunk {
    std::array<std::byte, 32> key{};
    std::vector<std::byte> buf = std::vector<std::byte>(2 + k_tag + k_payload + k_tag, std::byte{0x5a});
    std::uint64_t counter = 0;

    std::array<unsigned char, 12> nonce() {
        std::array<unsigned char, 12> n{};
        for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(counter >> (8 * i));
        ++counter;
        return n;
    }
    unsigned char* at(std::size_t off) { return reinterpret_cast<unsigned char*>(buf.data()) + off; }
};

void count(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(k_payload));
}

// `seal(offset, n)` seals n bytes of the chunk's buffer at `offset` in place, with the next
// nonce: the length block, then the payload, per iteration.
template <class Seal>
void seal_chunks(benchmark::State& state, Seal seal) {
    for (auto _ : state) {
        seal(0, 2);
        seal(2 + k_tag, k_payload);
        benchmark::ClobberMemory();
    }
    count(state);
}

// ---- ours ----

void SsAeadSeal(benchmark::State& state, SsCipher cipher, std::size_t key_length) {
    Chunk c;
    SsAead aead;
    if (!aead.init(std::span(c.key).first(key_length), true, cipher)) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        std::byte* p = c.buf.data();
        benchmark::DoNotOptimize(aead.seal(std::span(p, 2), p));
        benchmark::DoNotOptimize(aead.seal(std::span(p + 2 + k_tag, k_payload), p + 2 + k_tag));
    }
    count(state);
}

// Opening checks the tag, so the chunks are sealed first, one set per nonce to come.
void SsAeadOpen(benchmark::State& state, SsCipher cipher, std::size_t key_length) {
    Chunk c;
    constexpr int k_chunks = 64;
    std::vector<std::vector<std::byte>> sealed(k_chunks, c.buf);
    {
        SsAead seal;
        seal.init(std::span(c.key).first(key_length), true, cipher);
        for (auto& b : sealed) {
            seal.seal(std::span(b.data(), 2), b.data());
            seal.seal(std::span(b.data() + 2 + k_tag, k_payload), b.data() + 2 + k_tag);
        }
    }
    std::vector<std::byte> out(k_payload);
    SsAead aead;
    int i = 0;
    for (auto _ : state) {
        if (i == 0) aead.init(std::span(c.key).first(key_length), false, cipher);
        const std::byte* p = sealed[static_cast<std::size_t>(i)].data();
        std::byte length[2];
        if (!aead.open(std::span(p, 2), p + 2, length) ||
            !aead.open(std::span(p + 2 + k_tag, k_payload), p + 2 + k_tag + k_payload, out.data())) {
            state.SkipWithError("open failed");
            return;
        }
        i = (i + 1) % k_chunks;
    }
    count(state);
}

BENCHMARK_CAPTURE(SsAeadSeal, chacha20_poly1305, SsCipher::chacha20_poly1305, 32);
BENCHMARK_CAPTURE(SsAeadOpen, chacha20_poly1305, SsCipher::chacha20_poly1305, 32);
BENCHMARK_CAPTURE(SsAeadSeal, aes_256_gcm, SsCipher::aes_gcm, 32);
BENCHMARK_CAPTURE(SsAeadOpen, aes_256_gcm, SsCipher::aes_gcm, 32);

// ---- OpenSSL's EVP, the same calls without SsAead around them: a fresh context per chunk
// (what re-initialising costs) against one keyed context (what SsAead does) ----

void OpensslSeal(benchmark::State& state, bool fresh_context) {
    Chunk c;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(c.key.data()), nullptr, nullptr);
    const auto seal = [&](std::size_t off, std::size_t n) {
        const auto nonce = c.nonce();
        if (fresh_context) {
            EVP_CIPHER_CTX_reset(ctx);
            EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(c.key.data()), nonce.data(),
                                nullptr);
        } else {
            EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        }
        int len = 0;
        EVP_EncryptUpdate(ctx, c.at(off), &len, c.at(off), static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, c.at(off) + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, k_tag, c.at(off + n));
    };
    seal_chunks(state, seal);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK_CAPTURE(OpensslSeal, keyed_once, false);
BENCHMARK_CAPTURE(OpensslSeal, context_per_chunk, true);

// ---- libsodium (what ss-local uses) ----

#if QUILLON_BENCH_SODIUM
void SodiumSeal(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    Chunk c;
    const auto* key = reinterpret_cast<const unsigned char*>(c.key.data());
    const auto seal = [&](std::size_t off, std::size_t n) {
        const auto nonce = c.nonce();
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(c.at(off), c.at(off + n), nullptr, c.at(off), n,
                                                           nullptr, 0, nullptr, nonce.data(), key);
    };
    seal_chunks(state, seal);
}
BENCHMARK(SodiumSeal);
#endif

// ---- Nettle ----

#if QUILLON_BENCH_NETTLE
void NettleSeal(benchmark::State& state) {
    Chunk c;
    chacha_poly1305_ctx ctx;
    chacha_poly1305_set_key(&ctx, reinterpret_cast<const std::uint8_t*>(c.key.data()));
    const auto seal = [&](std::size_t off, std::size_t n) {
        const auto nonce = c.nonce();
        chacha_poly1305_set_nonce(&ctx, nonce.data());
        chacha_poly1305_encrypt(&ctx, n, c.at(off), c.at(off));
        chacha_poly1305_digest(&ctx, k_tag, c.at(off + n));
    };
    seal_chunks(state, seal);
}
BENCHMARK(NettleSeal);
#endif

// ---- Intel's multi-buffer library, its direct (not job) calls ----

#if QUILLON_HAVE_IPSEC_MB
void IpsecMbSeal(benchmark::State& state) {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (m == nullptr) {
        state.SkipWithError("no manager");
        return;
    }
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    state.SetLabel(arch == IMB_ARCH_AVX512 ? "avx512" : arch == IMB_ARCH_AVX2 ? "avx2" : "other");
    Chunk c;
    chacha20_poly1305_context_data ctx;
    const auto seal = [&](std::size_t off, std::size_t n) {
        const auto nonce = c.nonce();
        IMB_CHACHA20_POLY1305_INIT(m, c.key.data(), &ctx, nonce.data(), nullptr, 0);
        IMB_CHACHA20_POLY1305_ENC_UPDATE(m, c.key.data(), &ctx, c.at(off), c.at(off), n);
        IMB_CHACHA20_POLY1305_ENC_FINALIZE(m, &ctx, c.at(off + n), k_tag);
    };
    seal_chunks(state, seal);
    free_mb_mgr(m);
}
BENCHMARK(IpsecMbSeal);
#endif

}  // namespace

BENCHMARK_MAIN();
