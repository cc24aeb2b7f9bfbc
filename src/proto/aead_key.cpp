#include "proto/aead_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#if QUILLON_HAVE_IPSEC_MB
#include "core/ipsec_mb.h"
#endif

namespace quillon {
namespace {

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Fetched once: an implicit fetch on every context init costs a provider lookup.
const EVP_CIPHER* evp_cipher(AeadCipher cipher, std::size_t key_length) {
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == AeadCipher::chacha20_poly1305) return key_length == 32 ? chacha : nullptr;
    if (key_length == 16) return aes128;
    if (key_length == 32) return aes256;
    return nullptr;
}

}  // namespace

// One of the two forms, chosen when the key is set: `calls` set, or `ctx` set.
struct AeadKey::Key {
#if QUILLON_HAVE_IPSEC_MB
    alignas(64) gcm_key_data expanded;  // the library's vector code wants it aligned
    const AesGcmCalls* calls = nullptr;
#endif
    EVP_CIPHER_CTX* ctx = nullptr;  // freeing it wipes its key schedule

    ~Key() {
#if QUILLON_HAVE_IPSEC_MB
        OPENSSL_cleanse(&expanded, sizeof expanded);
#endif
        EVP_CIPHER_CTX_free(ctx);
    }
};

AeadKey::AeadKey() = default;
AeadKey::~AeadKey() = default;

void AeadKey::reset() { key_.reset(); }

bool AeadKey::init(AeadCipher cipher, std::span<const std::byte> key, bool encrypt) {
    key_.reset();
#if QUILLON_HAVE_IPSEC_MB
    const AesGcmCalls* calls = cipher == AeadCipher::aes_gcm ? aes_gcm_calls(key.size()) : nullptr;
    if (calls != nullptr) {
        key_ = std::make_unique<Key>();
        key_->calls = calls;
        calls->pre(key.data(), &key_->expanded);
        return true;
    }
#endif
    const EVP_CIPHER* evp = evp_cipher(cipher, key.size());
    if (evp == nullptr) return false;
    auto keyed = std::make_unique<Key>();
    keyed->ctx = EVP_CIPHER_CTX_new();
    if (keyed->ctx == nullptr ||
        EVP_CipherInit_ex2(keyed->ctx, evp, u8(key.data()), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        return false;
    }
    key_ = std::move(keyed);
    return true;
}

bool AeadKey::seal(const Nonce& nonce, std::span<const std::byte> in, std::byte* out) {
    if (!key_) return false;
#if QUILLON_HAVE_IPSEC_MB
    if (key_->calls != nullptr) {
        gcm_context_data ctx;
        key_->calls->enc(&key_->expanded, &ctx, u8(out), u8(in.data()), in.size(), nonce, nullptr, 0,
                         u8(out + in.size()), tag_size);
        return true;
    }
#endif
    EVP_CIPHER_CTX* ctx = key_->ctx;
    // Key and cipher stay as initialised; only the nonce changes.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, -1, nullptr) != 1) return false;
    int len = 0;
    if (!in.empty() && EVP_EncryptUpdate(ctx, u8(out), &len, u8(in.data()), static_cast<int>(in.size())) != 1) {
        return false;
    }
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx, u8(out) + len, &final_len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), u8(out) + in.size()) == 1;
}

bool AeadKey::open(const Nonce& nonce, std::span<const std::byte> data, const std::byte* tag, std::byte* out) {
    if (!key_) return false;
    unsigned char expected[tag_size];
    std::memcpy(expected, tag, tag_size);
#if QUILLON_HAVE_IPSEC_MB
    if (key_->calls != nullptr) {
        gcm_context_data ctx;
        unsigned char computed[tag_size];
        key_->calls->dec(&key_->expanded, &ctx, u8(out), u8(data.data()), data.size(), nonce, nullptr, 0, computed,
                         tag_size);
        return CRYPTO_memcmp(computed, expected, tag_size) == 0;
    }
#endif
    EVP_CIPHER_CTX* ctx = key_->ctx;
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, -1, nullptr) != 1) return false;
    int len = 0;
    if (!data.empty() &&
        EVP_DecryptUpdate(ctx, u8(out), &len, u8(data.data()), static_cast<int>(data.size())) != 1) {
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), expected) != 1) return false;
    int final_len = 0;
    return EVP_DecryptFinal_ex(ctx, u8(out) + len, &final_len) == 1;
}

}  // namespace quillon
