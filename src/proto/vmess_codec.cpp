/*
 * Builds and opens the VMess wire format purely in memory, leaving the transport to the caller.
 * Sending starts from a session drawn out of random bytes: the header plaintext is laid out,
 * sealed under keys derived from the user id, and handed to the sealer as raw bytes that go ahead
 * of the body chunks. Receiving runs through one buffer, where sealed input is opened in place or
 * directly into the caller's memory. Each direction keeps a length mask stream and a chunk counter
 * that advance once per chunk, so chunks must be handled strictly in order, and neither can be
 * rewound without a fresh init.
 */
#include "proto/vmess_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quillon {
namespace {

constexpr std::string_view k_cmd_key_text = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view k_kdf_root = "VMess AEAD KDF";
constexpr std::size_t k_hmac_block = 64;
constexpr std::size_t k_max_header = 0xFFFF;

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
std::span<const std::byte> bytes(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> in) {
    // Fetched once: the KDF runs SHA-256 a dozen times per key, and an implicit fetch on
    // every call costs a provider lookup each time.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr);
    return out;
}

// Level 0 is SHA-256; level i is HMAC keyed with keys[i-1] over the hash of level i-1.
// The labels are short, so each level costs two calls of the one below; 16 SHA-256 runs at
// the deepest path used.
Digest nested_hash(std::span<const std::string_view> keys, std::size_t level, std::span<const std::uint8_t> msg) {
    if (level == 0) return sha256(msg);
    const std::string_view key_text = keys[level - 1];
    std::array<std::uint8_t, k_hmac_block> key{};
    const std::span<const std::uint8_t> key_bytes(reinterpret_cast<const std::uint8_t*>(key_text.data()),
                                                  key_text.size());
    // As in plain HMAC, a key longer than the block is hashed first, but with the hash of the
    // level below rather than bare SHA-256. The 32-byte digest then fills half the block and the
    // rest stays zero. The labels used here are at most 30 bytes, so they take the other branch
    // and are zero-padded.
    if (key_bytes.size() > k_hmac_block) {
        const Digest d = nested_hash(keys, level - 1, key_bytes);
        std::memcpy(key.data(), d.data(), d.size());
    } else {
        std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    }
    std::vector<std::uint8_t> inner(k_hmac_block + msg.size());
    for (std::size_t i = 0; i < k_hmac_block; ++i) inner[i] = key[i] ^ 0x36;
    std::copy(msg.begin(), msg.end(), inner.begin() + k_hmac_block);
    Digest inner_digest = nested_hash(keys, level - 1, inner);
    // The outer message has a fixed length of 64 + 32 = 96 bytes, whatever the size of msg.
    std::vector<std::uint8_t> outer(k_hmac_block + inner_digest.size());
    for (std::size_t i = 0; i < k_hmac_block; ++i) outer[i] = key[i] ^ 0x5c;
    std::copy(inner_digest.begin(), inner_digest.end(), outer.begin() + k_hmac_block);
    OPENSSL_cleanse(inner_digest.data(), inner_digest.size());
    Digest out = nested_hash(keys, level - 1, outer);
    // Every intermediate is derived from the key being expanded.
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(outer.data(), outer.size());
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

// Truncates the 32-byte KDF result to n bytes, so n must not exceed 32; the callers here ask for
// 16 for a key and 12 for a GCM nonce. The digest is wiped because it holds the returned bytes and
// the unused rest.
SecretBytes kdf_bytes(std::span<const std::byte> key, std::initializer_list<std::string_view> path, std::size_t n) {
    const std::vector<std::string_view> p(path);
    Digest d = vmess_kdf(key, p);
    SecretBytes out(reinterpret_cast<const std::byte*>(d.data()), reinterpret_cast<const std::byte*>(d.data()) + n);
    OPENSSL_cleanse(d.data(), d.size());
    return out;
}

// Lets binary values such as the auth id serve as KDF labels. The view carries its length, so zero
// bytes inside do not cut it short, and it owns nothing: the bytes must outlive the KDF call.
std::string_view as_text(std::span<const std::uint8_t> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Fetched once: an implicit fetch on every context init costs a provider lookup.
const EVP_CIPHER* aes_128_gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

// One AES-128-GCM seal or open with its own key, for the two header blocks each way.
bool gcm_once(bool encrypt, std::span<const std::byte> key, std::span<const std::byte> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
              std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0;
    // Only pointers are passed, so the cipher takes 16 key bytes and GCM's default 12 nonce bytes
    // without checking the spans. Callers must supply exactly those sizes.
    bool ok = EVP_CipherInit_ex2(ctx, aes_128_gcm(), u8(key.data()), u8(nonce.data()),
                                 encrypt ? 1 : 0, nullptr) == 1;
    // A null output pointer marks the data as associated data: it is authenticated but yields no
    // ciphertext. It has to go in before the message itself.
    if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !in.empty()) ok = EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
    // When opening, the expected tag must be set before the final call, since that call does the
    // comparison. When sealing, the tag exists only after the final call, hence the mirrored step
    // below it.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, vmess_tag_size, tag) == 1;
    // GCM has no trailing block, so this writes nothing and only settles the tag. When opening,
    // out has already been filled by then, so a caller must ignore its contents if the result is
    // false.
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, vmess_tag_size, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

SecretBytes sha256_16(std::span<const std::byte> in) {
    Digest d = sha256({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
    SecretBytes out(reinterpret_cast<const std::byte*>(d.data()), reinterpret_cast<const std::byte*>(d.data()) + 16);
    OPENSSL_cleanse(d.data(), d.size());
    return out;
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> in) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : in) {
        crc ^= b;
        // Handles one bit of the reflected CRC without a branch: 0 - (crc & 1) is all ones when
        // the low bit is set and zero otherwise, so the polynomial is applied only for a set bit.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> in) {
    std::uint32_t h = 2166136261u;
    // The XOR comes before the multiplication, which is what separates FNV-1a from FNV-1. The
    // product wraps modulo 2^32 by unsigned arithmetic, as the hash requires.
    for (std::uint8_t b : in) h = (h ^ b) * 16777619u;
    return h;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

Result<VmessSecurity> vmess_security(std::string_view s) {
    if (s.empty() || s == "auto" || s == "aes-128-gcm") return VmessSecurity::aes_128_gcm;
    if (s == "chacha20-poly1305") return VmessSecurity::chacha20_poly1305;
    if (s == "none") return VmessSecurity::none;
    return Error::unsupported("vmess security " + std::string(s) + " unsupported");
}

SecretBytes vmess_cmd_key(const VlessUserId& user_id) {
    SecretBytes input(user_id.size() + k_cmd_key_text.size());
    std::memcpy(input.data(), user_id.data(), user_id.size());
    std::memcpy(input.data() + user_id.size(), k_cmd_key_text.data(), k_cmd_key_text.size());
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    SecretBytes key(reinterpret_cast<const std::byte*>(digest), reinterpret_cast<const std::byte*>(digest) + 16);
    OPENSSL_cleanse(digest, sizeof digest);
    return key;
}

// The root label becomes keys[0], so an empty path still gives one HMAC level. For a path {label,
// auth id, nonce} the level is 4: the outermost HMAC is keyed with the nonce, the next with the
// auth id, then the label, then the root over SHA-256. Reordering the path therefore changes the
// result.
std::array<std::uint8_t, 32> vmess_kdf(std::span<const std::byte> key, std::span<const std::string_view> path) {
    std::vector<std::string_view> keys{k_kdf_root};
    keys.insert(keys.end(), path.begin(), path.end());
    return nested_hash(keys, keys.size(), {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
}

std::array<std::uint8_t, 16> vmess_auth_id(std::span<const std::byte> cmd_key, std::int64_t unix_time,
                                           std::span<const std::uint8_t, 4> random) {
    std::array<std::uint8_t, 16> plain{};
    for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unix_time) >> (56 - 8 * i));
    std::copy(random.begin(), random.end(), plain.begin() + 8);
    // The checksum covers bytes 0 to 11, the time and the random part, so both must be in place
    // first. It fills bytes 12 to 15 and completes the single AES block.
    put_be32(plain.data() + 12, crc32_ieee(std::span(plain).first(12)));
    const SecretBytes key = kdf_bytes(cmd_key, {"AES Auth ID Encryption"}, 16);
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx != nullptr && EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), u8(key.data()), nullptr, nullptr) == 1) {
        // The plaintext is exactly one block, so with padding off the update call yields all 16
        // bytes and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

VmessSession vmess_session(std::span<const std::uint8_t, 33> random, VmessSecurity security) {
    VmessSession s;
    const auto* r = reinterpret_cast<const std::byte*>(random.data());
    // Bytes 0 to 15 are the key, 16 to 31 the iv and byte 32 the response auth. The response pair
    // is hashed from the request pair, so the peer can compute it from the header and it is never
    // sent.
    s.request_key.assign(r, r + 16);
    s.request_iv.assign(r + 16, r + 32);
    s.response_auth = random[32];
    s.response_key = sha256_16(s.request_key);
    s.response_iv = sha256_16(s.request_iv);
    s.security = security;
    return s;
}

Result<std::vector<std::uint8_t>> vmess_header(const VmessSession& session, const TargetAddress& target,
                                               std::span<const std::uint8_t> padding) {
    // The padding length shares a byte with the security value and has four bits there, so 15 is
    // the largest that can be written.
    if (padding.size() > 15) return Error::other("vmess: header padding above 15 bytes");
    std::vector<std::uint8_t> h;
    // The fields up to the port take 40 bytes, the padding at most 15 and the checksum 4, which
    // leaves 5 for the framing of the address. Reserving up front avoids regrowth, which would
    // leave copies of the key and iv in freed memory.
    h.reserve(64 + target.host.size());
    h.push_back(1);
    const auto* iv = reinterpret_cast<const std::uint8_t*>(session.request_iv.data());
    const auto* key = reinterpret_cast<const std::uint8_t*>(session.request_key.data());
    h.insert(h.end(), iv, iv + 16);
    h.insert(h.end(), key, key + 16);
    h.push_back(session.response_auth);
    // These bits announce the body format that VmessSealer produces and VmessOpener expects,
    // chunks with masked lengths. Changing them without changing both classes would break the
    // stream.
    h.push_back(vmess_option_chunk_stream | vmess_option_chunk_masking);
    // The shift binds tighter than the OR: 5 bytes of padding with AES-128-GCM (3) give 0x53.
    h.push_back(static_cast<std::uint8_t>(padding.size() << 4 | static_cast<std::uint8_t>(session.security)));
    h.push_back(0);
    h.push_back(1);  // TCP
    append_port(h, target.port);
    if (Status s = append_address(h, target, k_vless_address_types); !s) {
        // The session key and iv are already in the buffer at this point, so it is wiped before
        // the error is returned.
        OPENSSL_cleanse(h.data(), h.size());
        return s.take_error();
    }
    h.insert(h.end(), padding.begin(), padding.end());
    std::uint8_t sum[4];
    // The sum runs over everything written so far, padding included, so it must be computed after
    // the last field and before its own four bytes are appended.
    put_be32(sum, fnv1a32(h));
    h.insert(h.end(), sum, sum + 4);
    return h;
}

std::vector<std::uint8_t> vmess_seal_header(std::span<const std::byte> cmd_key, std::span<const std::uint8_t> header,
                                            const std::array<std::uint8_t, 16>& auth_id,
                                            std::span<const std::uint8_t, 8> connection_nonce) {
    // The length field on the wire has two bytes, so a larger header cannot be described. An empty
    // result signals this as well as a failed seal; a successful one is never empty.
    if (header.size() > k_max_header) return {};
    const std::string_view aid = as_text(auth_id);
    const std::string_view cn = as_text(connection_nonce);
    // The length and the header are sealed under separate key and nonce pairs. Both depend on the
    // auth id and connection nonce, so the caller must supply fresh values for each connection to
    // keep a pair from being used twice.
    const SecretBytes len_key = kdf_bytes(cmd_key, {"VMess Header AEAD Key_Length", aid, cn}, 16);
    const SecretBytes len_nonce = kdf_bytes(cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn}, 12);
    const SecretBytes key = kdf_bytes(cmd_key, {"VMess Header AEAD Key", aid, cn}, 16);
    const SecretBytes nonce = kdf_bytes(cmd_key, {"VMess Header AEAD Nonce", aid, cn}, 12);

    // A 60-byte header gives 16 + 2 + 16 + 8 + 60 + 16 = 118 bytes. The sealed length starts at
    // offset 16, the connection nonce at 34 and the sealed header at 42.
    std::vector<std::uint8_t> out(16 + 2 + vmess_tag_size + 8 + header.size() + vmess_tag_size);
    std::copy(auth_id.begin(), auth_id.end(), out.begin());
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(header.size() >> 8),
                                    static_cast<std::uint8_t>(header.size() & 0xFF)};
    std::uint8_t* p = out.data() + 16;
    if (!gcm_once(true, len_key, len_nonce, auth_id, length, p, p + 2)) return {};
    p += 2 + vmess_tag_size;
    std::copy(connection_nonce.begin(), connection_nonce.end(), p);
    p += 8;
    if (!gcm_once(true, key, nonce, auth_id, header, p, p + header.size())) return {};
    return out;
}

// ---- VmessLengthMask: Keccak-f[1600] as SHAKE128 ----

namespace {

constexpr std::uint64_t k_round_constants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int k_rotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
// Read in step with k_rotations: step i moves the carried lane into lane k_lanes[i], rotated by
// k_rotations[i]. The walk visits lanes 1 to 24 once each, so the order of both tables must stay
// matched.
constexpr int k_lanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must lie between 1 and 63, because a shift by 64 is undefined. The callers pass 1 to 62.
constexpr std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

std::uint8_t lane_byte(const std::uint64_t* st, std::size_t i) {
    // Lanes are read least significant byte first by shifting, so the result does not depend on
    // the host's byte order. Byte 10, for instance, is lane 1 shifted right by 16.
    return static_cast<std::uint8_t>(st[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void VmessLengthMask::permute() {
    std::uint64_t* st = state_;
    for (std::uint64_t rc : k_round_constants) {
        std::uint64_t bc[5];
        // The parities of all five columns are taken before any lane changes, since each column is
        // then mixed with the old parities of its two neighbours.
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            const std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        // Lanes are moved along one cycle with a single carried value: lane 1 goes to lane 10
        // rotated by 1, the old lane 10 to lane 7 rotated by 3, and so on until lane 1 is filled
        // last. Lane 0 stays put.
        std::uint64_t t = st[1];
        for (int i = 0; i < 24; ++i) {
            const int j = k_lanes[i];
            const std::uint64_t next = st[j];
            st[j] = rotl(t, k_rotations[i]);
            t = next;
        }
        for (int j = 0; j < 25; j += 5) {
            // The row is copied first because each new lane combines the old values of the next
            // two, some of which would already be overwritten.
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        st[0] ^= rc;
    }
}

void VmessLengthMask::init(std::span<const std::byte> iv) {
    std::memset(state_, 0, sizeof state_);
    std::size_t at = 0;
    for (std::byte b : iv) {
        state_[at / 8] ^= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(b)) << (8 * (at % 8));
        if (++at == rate) {
            permute();
            at = 0;
        }
    }
    // SHAKE's suffix goes right after the input and the closing bit into the last byte of the
    // block. For a 16-byte iv that is byte 0 of lane 2 and byte 7 of lane 20. Both are XORed in,
    // so they can share a byte when the input ends at 167.
    state_[at / 8] ^= 0x1FULL << (8 * (at % 8));
    state_[(rate - 1) / 8] ^= 0x80ULL << (8 * ((rate - 1) % 8));
    permute();
    pos_ = 0;
}

void VmessLengthMask::squeeze(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
        // The next block is made only when more output is wanted. One block of 168 bytes serves 84
        // length masks.
        if (pos_ == rate) {
            permute();
            pos_ = 0;
        }
        b = lane_byte(state_, pos_++);
    }
}

std::uint16_t VmessLengthMask::next() {
    std::uint8_t two[2];
    squeeze(two);
    return static_cast<std::uint16_t>(two[0] << 8 | two[1]);
}

// ---- VmessBodyCipher ----

VmessBodyCipher::VmessBodyCipher() = default;
VmessBodyCipher::~VmessBodyCipher() { OPENSSL_cleanse(iv_, sizeof iv_); }

bool VmessBodyCipher::init(VmessSecurity security, std::span<const std::byte> key, std::span<const std::byte> iv,
                           bool encrypt) {
    security_ = security;
    count_ = 0;
    // Checked before the security is looked at, so "none" also needs a 16-byte key and at least 12
    // bytes of iv.
    if (iv.size() < sizeof iv_ || key.size() != 16) return false;
    std::memcpy(iv_, iv.data(), sizeof iv_);
    key_.reset();
    if (security == VmessSecurity::none) return true;
    if (security == VmessSecurity::aes_128_gcm) return key_.init(AeadCipher::aes_gcm, key, encrypt);
    // ChaCha20-Poly1305 takes 32 bytes: MD5 of the key, then MD5 of that.
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), d, &len, EVP_md5(), nullptr);
    EVP_Digest(d, 16, d + 16, &len, EVP_md5(), nullptr);
    const bool keyed = key_.init(AeadCipher::chacha20_poly1305, std::as_bytes(std::span(d)), encrypt);
    OPENSSL_cleanse(d, sizeof d);
    return keyed;
}

// The counter in the nonce is 16 bits and wraps as the server's does: its 2 KiB chunks pass
// 65536 per direction at 128 MiB, and a receiver that refused the wrap would cut every longer
// download. Our own sending direction stops before it instead (VmessSealer::max_chunks).
void VmessBodyCipher::nonce(AeadKey::Nonce& out) {
    std::memcpy(out, iv_, sizeof out);
    // The counter replaces the first two iv bytes, leaving bytes 2 to 11 as the fixed part. Chunk
    // 258 gives 01 02, and chunk 65536 gives 00 00 again. count_ itself keeps counting in 64 bits,
    // which is what lets the sealer see the limit.
    out[0] = static_cast<unsigned char>(count_ >> 8);
    out[1] = static_cast<unsigned char>(count_);
    ++count_;
}

bool VmessBodyCipher::seal(std::span<const std::byte> in, std::byte* out) {
    if (security_ == VmessSecurity::none) {
        if (!in.empty() && out != in.data()) std::memmove(out, in.data(), in.size());
        // Plain chunks are counted too, so count() and the sealer's chunk limit behave alike for
        // each security.
        ++count_;
        return true;
    }
    if (!key_.keyed()) return false;
    AeadKey::Nonce n;
    nonce(n);
    return key_.seal(n, in, out);
}

bool VmessBodyCipher::open(std::span<const std::byte> data, std::byte* out) {
    if (security_ == VmessSecurity::none) {
        if (!data.empty() && out != data.data()) std::memmove(out, data.data(), data.size());
        ++count_;
        return true;
    }
    if (!key_.keyed() || data.size() < vmess_tag_size) return false;
    AeadKey::Nonce n;
    nonce(n);
    const std::size_t body = data.size() - vmess_tag_size;
    return key_.open(n, data.first(body), data.data() + body, out);
}

// ---- VmessSealer ----

bool VmessSealer::init(const VmessSession& session, std::span<const std::uint8_t> raw_prefix) {
    if (!cipher_.init(session.security, session.request_key, session.request_iv, true)) return false;
    mask_.init(session.request_iv);
    // The prefix is copied, so the caller's buffer may go away. Since end_ then covers it,
    // unsent() offers the request header before anything sealed later.
    buf_.assign(bytes(raw_prefix).begin(), bytes(raw_prefix).end());
    begin_ = 0;
    end_ = buf_.size();
    return true;
}

Status VmessSealer::seal(std::span<const std::byte> payload) {
    // The largest chunk is 0x3FF0 + 16 = 16384 bytes, well within the two-byte length.
    if (payload.size() > max_payload) return Error::other("vmess: chunk above its limit");
    // Counters 0 to 65535 may be used, and the end marker takes one of them as well.
    if (cipher_.count() >= max_chunks) {
        return Error::other("vmess: chunk counter exhausted (the nonce would repeat)");
    }
    // A 100-byte payload with a tag seals to 116 bytes and takes 118 in the buffer. Growing the
    // buffer may move it, so spans taken earlier from unsent() are no longer valid.
    const std::size_t sealed = payload.size() + cipher_.overhead();
    const std::size_t need = end_ + 2 + sealed;
    // Grown to what is sealed: a connection that only sends small messages keeps a small one.
    if (buf_.size() < need) buf_.resize(need);
    const std::uint16_t masked = static_cast<std::uint16_t>(sealed) ^ mask_.next();
    buf_[end_] = std::byte(masked >> 8);
    buf_[end_ + 1] = std::byte(masked & 0xFF);
    if (!cipher_.seal(payload, buf_.data() + end_ + 2)) return Error::other("vmess: body seal failed");
    // Moved only once the seal has succeeded, so unsent() never shows a half-built chunk.
    end_ = need;
    return {};
}

void VmessSealer::consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    // Rewinding when all is sent lets the next chunk reuse the buffer from its start instead of
    // growing it.
    if (begin_ == end_) begin_ = end_ = 0;
}

// ---- VmessOpener ----

bool VmessOpener::init(const VmessSession& session) {
    header_len_key_ = kdf_bytes(session.response_key, {"AEAD Resp Header Len Key"}, 16);
    header_len_nonce_ = kdf_bytes(session.response_iv, {"AEAD Resp Header Len IV"}, 12);
    header_key_ = kdf_bytes(session.response_key, {"AEAD Resp Header Key"}, 16);
    header_nonce_ = kdf_bytes(session.response_iv, {"AEAD Resp Header IV"}, 12);
    response_auth_ = session.response_auth;
    mask_.init(session.response_iv);
    stage_ = Stage::header_length;
    // The buffer's capacity and large_reads_ are left as they were; only the positions in it are
    // cleared.
    begin_ = end_ = plain_ = plain_len_ = 0;
    pending_.reset();
    ended_ = false;
    failed_.reset();
    return cipher_.init(session.security, session.response_key, session.response_iv, false);
}

std::span<std::byte> VmessOpener::space() {
    if (begin_ == end_ && plain_len_ == 0) begin_ = end_ = plain_ = 0;
    const std::size_t offer = large_reads_ ? read_size : small_read_size;
    // Payloads are opened in place, so undelivered plaintext lies in front of begin_ and is then
    // the oldest data still needed.
    const std::size_t keep_from = plain_len_ > 0 ? plain_ : begin_;
    if (capacity_ - end_ < offer) {
        // Less than one chunk is left unopened (and no plaintext when the caller reads
        // whenever it is empty), so moving it to the front makes room for a full read.
        if (end_ > keep_from) std::memmove(buf_.get(), buf_.get() + keep_from, end_ - keep_from);
        end_ -= keep_from;
        begin_ -= keep_from;
        // With no plaintext waiting, plain_ may be a stale position below keep_from, and a bare
        // subtraction would wrap. With plain_ at 900 and keep_from at 3000 the result is 0.
        plain_ -= std::min(plain_, keep_from);
        if (capacity_ - end_ < offer) {
            // Left uninitialised: reads fill it.
            auto bigger = std::make_unique_for_overwrite<std::byte[]>(end_ + offer);
            if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            capacity_ = end_ + offer;
        }
    }
    offered_ = offer;
    return {buf_.get() + end_, offer};
}

void VmessOpener::commit(std::size_t n) {
    n = std::min(n, capacity_ - end_);
    // A read that filled its offer suggests more is waiting, so after 2048 of 2048 bytes the next
    // space() offers 65536. The switch is not undone later.
    if (n >= offered_) large_reads_ = true;
    end_ += n;
}

Status VmessOpener::fail(Error e) {
    failed_ = e;
    return e;
}

Status VmessOpener::step(std::byte* to, std::size_t room, std::size_t& direct) {
    direct = 0;
    if (failed_) return *failed_;
    while (plain_len_ == 0 && !ended_) {
        std::byte* const p = buf_.get() + begin_;
        const std::size_t buffered = end_ - begin_;
        auto* up = reinterpret_cast<std::uint8_t*>(p);
        if (stage_ == Stage::header_length) {
            // Returning success without progress means more input is needed. Nothing has been
            // consumed, so the next call starts again at the same stage.
            if (buffered < 2 + vmess_tag_size) return {};
            std::uint8_t len[2];
            if (!gcm_once(false, header_len_key_, header_len_nonce_, {}, {up, 2}, len, up + 2)) {
                return fail(Error::invalid_data("vmess: response header does not open (wrong user id?)"));
            }
            header_len_ = static_cast<std::size_t>(len[0]) << 8 | len[1];
            begin_ += 2 + vmess_tag_size;
            stage_ = Stage::header;
            continue;
        }
        if (stage_ == Stage::header) {
            if (buffered < header_len_ + vmess_tag_size) return {};
            if (!gcm_once(false, header_key_, header_nonce_, {}, {up, header_len_}, up, up + header_len_)) {
                return fail(Error::invalid_data("vmess: response header does not open"));
            }
            // The fixed part must be there before its bytes are read below: up[0] is the response
            // auth, up[2] the command and up[3] the command's length.
            if (header_len_ < 4) return fail(Error::invalid_data("vmess: response header too short"));
            if (up[0] != response_auth_) return fail(Error::invalid_data("vmess: response header of another request"));
            // A command (the dynamic port of old servers) is skipped; it must fit the header.
            if (up[2] != 0 && 4 + std::size_t{up[3]} > header_len_) {
                return fail(Error::invalid_data("vmess: response command beyond its header"));
            }
            begin_ += header_len_ + vmess_tag_size;
            stage_ = Stage::body;
            continue;
        }
        if (!pending_) {
            if (buffered < 2) return {};
            const std::uint16_t raw = static_cast<std::uint16_t>(up[0] << 8 | up[1]);
            // Drawing a mask advances the stream, so it may happen only once per chunk. The length
            // is therefore kept in pending_, and a call that returns to wait for the body does not
            // unmask it again.
            const std::size_t size = static_cast<std::uint16_t>(raw ^ mask_.next());
            begin_ += 2;
            if (size < cipher_.overhead()) {
                return fail(Error::invalid_data("vmess: chunk length " + std::to_string(size) + " below its tag"));
            }
            // With a tag, the end marker is opened like any chunk: a forged end is an error.
            if (size == 0) {
                ended_ = true;
                return {};
            }
            pending_ = size;
            continue;
        }
        const std::size_t size = *pending_;
        if (buffered < size) return {};
        // Taken before open(), which advances the counter, so the error names the chunk that
        // failed.
        const std::uint64_t ctr = cipher_.count();
        const std::size_t payload = size - cipher_.overhead();
        // Straight into the caller's buffer when the payload fits: no copy afterwards.
        const bool into_caller = to != nullptr && payload > 0 && payload <= room;
        if (!cipher_.open({p, size}, into_caller ? to : p)) {
            return fail(Error::invalid_data("vmess: chunk does not open (ctr=" + std::to_string(ctr) + ")"));
        }
        pending_.reset();
        begin_ += size;
        if (payload == 0) {
            ended_ = true;
            return {};
        }
        if (into_caller) {
            direct = payload;
            return {};
        }
        // begin_ is already past the chunk, so stepping back by its size finds the payload's
        // start. The tag after it is left out of plain_len_.
        plain_ = begin_ - size;
        plain_len_ = payload;
    }
    return {};
}

Status VmessOpener::read_into(std::span<std::byte> out, std::size_t& written) {
    written = 0;
    while (written < out.size()) {
        if (plain_len_ > 0) {
            const std::size_t n = std::min(plain_len_, out.size() - written);
            std::memcpy(out.data() + written, buf_.get() + plain_, n);
            plain_ += n;
            plain_len_ -= n;
            written += n;
            continue;
        }
        std::size_t direct = 0;
        // If earlier chunks already delivered bytes, those are reported as success first. The
        // error is kept in failed_, so the next call returns it.
        if (Status s = step(out.data() + written, out.size() - written, direct); !s) return written > 0 ? Status{} : s;
        written += direct;
        // No direct bytes and no waiting plaintext means step() ran out of input or met the end. A
        // chunk too large for the remaining room leaves plaintext instead, and the loop goes on to
        // copy part of it.
        if (direct == 0 && plain_len_ == 0) break;
    }
    return {};
}

bool VmessOpener::ready() {
    if (failed_ || plain_len_ > 0 || ended_) return true;
    std::size_t direct = 0;
    // Without a target buffer the chunk is opened in place and waits for read_into(), so this
    // check may itself advance the state. An error counts as ready because read_into() will report
    // it.
    if (!step(nullptr, 0, direct)) return true;
    return plain_len_ > 0 || ended_;
}

Status VmessOpener::finish() const {
    if (failed_) return *failed_;
    if (ended_) return {};
    if (stage_ != Stage::body) return Error::eof("vmess: eof in response header");
    // pending_ matters when the input stops right after a length: those two bytes are consumed, so
    // the buffer looks empty although a chunk is still owed.
    if (end_ != begin_ || pending_) return Error::eof("vmess: truncated chunk");
    return {};
}

}  // namespace quillon
