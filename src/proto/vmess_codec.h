#pragma once
// VMess with AEAD headers (alterId 0) without I/O: key derivation, the sealed request
// header, the response header, and the chunked body with masked lengths.
//
// Request (client -> server), the header in one piece, then the body:
//
//   | auth id          | 16      | AES-128-ECB(KDF16(cmd key, "AES Auth ID Encryption"),
//   |                  |         |   time BE64 || 4 random || CRC32(first 12) BE)      |
//   | sealed length    | 2 + 16  | header length BE, AES-128-GCM, aad = auth id        |
//   | connection nonce | 8       | random                                              |
//   | sealed header    | n + 16  | header, AES-128-GCM, aad = auth id                  |
//
// The two header seals take key and nonce from KDF(cmd key, label, auth id, connection
// nonce). The header itself:
//
//   | 1 version | 16 body iv | 16 body key | 1 response auth | 1 options |
//   | padding length << 4 | security | 0 | 1 TCP | port BE | type | address |
//   | padding | FNV-1a 32 of everything before, BE |
//
// Response (server -> client), in front of the first body chunk:
//
//   | sealed length | 2 + 16 | length BE, key/nonce from KDF(response key/iv, "AEAD Resp Header Len ...") |
//   | sealed header | m + 16 | response auth | options | command | command length | command ... |
//
// Body chunks, each way (response key = SHA-256(request key)[:16], iv likewise):
//
//   | length | 2     | (payload + tag length) XOR the next 2 bytes of SHAKE128(body iv) |
//   | sealed | n + t | payload, nonce = chunk counter BE16 || body iv[2..12]          |
//
// An empty payload (length = tag length) ends the direction. "none" sends payloads as
// they are (no tag) with the same masked lengths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/aead_key.h"
#include "proto/ss_codec.h"
#include "proto/target_address.h"
#include "proto/vless_codec.h"

namespace quillon {

// The security byte of the header; "auto" is sent as AES-128-GCM.
enum class VmessSecurity : std::uint8_t { aes_128_gcm = 3, chacha20_poly1305 = 4, none = 5 };

// "auto" or empty, "aes-128-gcm", "chacha20-poly1305", "none"; anything else is unsupported.
Result<VmessSecurity> vmess_security(std::string_view body_security);

inline constexpr std::size_t vmess_tag_size = AeadKey::tag_size;
inline constexpr std::uint8_t vmess_option_chunk_stream = 0x01;
inline constexpr std::uint8_t vmess_option_chunk_masking = 0x04;

// MD5(user id || fixed text): the key the header is sealed under.
SecretBytes vmess_cmd_key(const VlessUserId& user_id);

// The nested HMAC-SHA256 KDF: HMAC keyed with "VMess AEAD KDF", each path label wrapping
// the previous as the hash of a new HMAC, applied to `key`.
std::array<std::uint8_t, 32> vmess_kdf(std::span<const std::byte> key, std::span<const std::string_view> path);

// The 16-byte auth id for `unix_time` with the given four random bytes.
std::array<std::uint8_t, 16> vmess_auth_id(std::span<const std::byte> cmd_key, std::int64_t unix_time,
                                           std::span<const std::uint8_t, 4> random);

// The per-connection secrets the client draws.
struct VmessSession {
    SecretBytes request_key;   // 16
    SecretBytes request_iv;    // 16
    SecretBytes response_key;  // SHA-256(request key)[:16]
    SecretBytes response_iv;   // SHA-256(request iv)[:16]
    std::uint8_t response_auth = 0;
    VmessSecurity security = VmessSecurity::aes_128_gcm;
};

// From 33 bytes: request key, request iv, response auth.
VmessSession vmess_session(std::span<const std::uint8_t, 33> random, VmessSecurity security);

// The header plaintext with `padding` (at most 15 bytes) before the checksum.
Result<std::vector<std::uint8_t>> vmess_header(const VmessSession& session, const TargetAddress& target,
                                               std::span<const std::uint8_t> padding);

// Seals `header` for the wire (auth id, sealed length, connection nonce, sealed header).
std::vector<std::uint8_t> vmess_seal_header(std::span<const std::byte> cmd_key, std::span<const std::uint8_t> header,
                                            const std::array<std::uint8_t, 16>& auth_id,
                                            std::span<const std::uint8_t, 8> connection_nonce);

// SHAKE128 over the body iv, read two bytes at a time as length masks. Hand-written
// because OpenSSL 3.0 can only finish an XOF once, not keep reading it.
class VmessLengthMask {
public:
    void init(std::span<const std::byte> iv);
    std::uint16_t next();
    // Raw output, for the vectors.
    void squeeze(std::span<std::uint8_t> out);

private:
    void permute();

    static constexpr std::size_t rate = 168;
    std::uint64_t state_[25] = {};
    std::size_t pos_ = rate;  // bytes of the current block already read
};

// One direction's body cipher: AES-128-GCM, ChaCha20-Poly1305 (key MD5(k) || MD5(MD5(k)))
// or none, with the chunk counter in the nonce.
class VmessBodyCipher {
public:
    VmessBodyCipher();
    ~VmessBodyCipher();
    VmessBodyCipher(const VmessBodyCipher&) = delete;
    VmessBodyCipher& operator=(const VmessBodyCipher&) = delete;

    bool init(VmessSecurity security, std::span<const std::byte> key, std::span<const std::byte> iv, bool encrypt);
    std::size_t overhead() const { return security_ == VmessSecurity::none ? 0 : vmess_tag_size; }
    // Writes in.size() + overhead() bytes to out (in and out may be the same).
    bool seal(std::span<const std::byte> in, std::byte* out);
    // Opens data (payload then tag) into out (which may be data itself).
    bool open(std::span<const std::byte> data, std::byte* out);
    // Chunks sealed or opened so far.
    std::uint64_t count() const { return count_; }

private:
    void nonce(AeadKey::Nonce& out);

    AeadKey key_;
    VmessSecurity security_ = VmessSecurity::none;
    unsigned char iv_[12] = {};
    std::uint64_t count_ = 0;
};

// The sending direction: the sealed request header goes in first as raw bytes, then chunks.
// Sealed bytes stay here until the transport took them (consume), so nothing is ever sealed
// twice after a short write.
class VmessSealer {
public:
    static constexpr std::size_t max_payload = 0x3FF0;
    // The chunk counter in the nonce is 16 bits: past this many chunks a nonce would repeat
    // under the same key, so the direction stops instead.
    static constexpr std::uint64_t max_chunks = 65536;

    bool init(const VmessSession& session, std::span<const std::uint8_t> raw_prefix);
    // Appends one chunk for at most max_payload bytes; an empty payload is the end marker.
    // Call only while unsent() is empty.
    Status seal(std::span<const std::byte> payload);

    std::span<const std::byte> unsent() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n);

private:
    VmessBodyCipher cipher_;
    VmessLengthMask mask_;
    std::vector<std::byte> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The receiving direction: response header, then chunks. The caller reads from the
// transport into space(), commits what arrived, then takes plaintext with read_into().
class VmessOpener {
public:
    // Large enough that one transport read carries many of the server's 2 KiB chunks.
    static constexpr std::size_t read_size = 65536;
    // Until a read fills what it was offered, reads are offered this much: a connection that
    // only sees small messages, or sits idle, never makes the large buffer resident.
    static constexpr std::size_t small_read_size = 2048;

    bool init(const VmessSession& session);

    std::span<std::byte> space();
    void commit(std::size_t n);

    // Copies opened plaintext into `out`; `written` counts it. Errors are final. `ended`
    // turns true once the peer's end marker has been read.
    Status read_into(std::span<std::byte> out, std::size_t& written);
    bool ended() const { return ended_; }
    bool header_done() const { return stage_ == Stage::body; }

    // True only when read_into() will deliver bytes, the end, or an error without more input.
    bool ready();

    // For the end of the transport's input: an error when a header or chunk is incomplete.
    Status finish() const;

private:
    enum class Stage { header_length, header, body };

    Status fail(Error e);
    // Advances over buffered input until a payload is open, more is needed, or the end. A
    // payload that fits `room` is opened into `to` (its length in `direct`), else in place.
    Status step(std::byte* to, std::size_t room, std::size_t& direct);

    Stage stage_ = Stage::header_length;
    SecretBytes header_len_key_, header_len_nonce_, header_key_, header_nonce_;
    std::uint8_t response_auth_ = 0;
    VmessBodyCipher cipher_;
    VmessLengthMask mask_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t offered_ = 0;   // size of the last space()
    bool large_reads_ = false;  // a read filled what it was offered
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t plain_ = 0;  // opened payload not yet delivered
    std::size_t plain_len_ = 0;
    std::size_t header_len_ = 0;
    std::optional<std::size_t> pending_;  // unmasked chunk length, chunk awaited
    bool ended_ = false;
    std::optional<Error> failed_;
};

}  // namespace quillon
