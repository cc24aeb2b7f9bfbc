#pragma once
// One AEAD key for the formats that seal chunk after chunk, each under a nonce of its own
// (the Shadowsocks and VMess bodies): 12-byte nonces, 16-byte tags, no associated data.
// AES-GCM comes from Intel's multi-buffer library where the build has it and the library has
// code for this processor (its calls cost a fraction of OpenSSL 3.0's per chunk); OpenSSL's
// EVP otherwise, and always for ChaCha20-Poly1305. The key schedule is wiped when freed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillon {

enum class AeadCipher : std::uint8_t { aes_gcm, chacha20_poly1305 };

class AeadKey {
public:
    static constexpr std::size_t nonce_size = 12;
    static constexpr std::size_t tag_size = 16;
    using Nonce = unsigned char[nonce_size];

    AeadKey();
    ~AeadKey();
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    // AES-GCM takes a 16- or 32-byte key (AES-128-GCM or AES-256-GCM), ChaCha20-Poly1305 a
    // 32-byte one; false, and no key, for any other.
    bool init(AeadCipher cipher, std::span<const std::byte> key, bool encrypt);
    bool keyed() const { return key_ != nullptr; }
    void reset();

    // Writes in.size() ciphertext bytes, then the tag, to `out` (in and out may be the same).
    bool seal(const Nonce& nonce, std::span<const std::byte> in, std::byte* out);
    // Decrypts `data` into `out` (which may be `data` itself) and checks `tag`; false on a
    // forged or damaged block. The bytes are decrypted before the tag is known to be good, so
    // after a failed open `out` holds garbage: callers drop the stream then.
    bool open(const Nonce& nonce, std::span<const std::byte> data, const std::byte* tag, std::byte* out);

private:
    struct Key;  // the keyed cipher, in the form the chosen implementation wants
    std::unique_ptr<Key> key_;
};

}  // namespace quillon
