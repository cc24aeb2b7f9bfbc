#pragma once
// Shadowsocks AEAD (AES-GCM, ChaCha20-Poly1305) without I/O: key derivation, a sealer that
// turns payload into chunks in a buffer it owns, and an incremental opener over received
// ciphertext. The framing is the same for every cipher; only the AEAD differs.
//
// Each direction starts with its salt (key-length bytes), then repeats:
//
//   | encrypted length | 2 + 16 | payload length, big-endian, sealed |
//   | encrypted payload| n + 16 | payload, sealed                     |
//
// Every seal or open uses the direction's 64-bit counter as a little-endian 12-byte
// nonce and then increments it. The cipher of a direction is keyed once; per chunk only
// the nonce changes, which keeps the per-byte cost near the raw AEAD cost.

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "proto/aead_key.h"

namespace quillon {

inline constexpr std::size_t ss_tag_size = AeadKey::tag_size;
inline constexpr std::size_t ss_max_key_size = 32;

// Storage that is wiped (OPENSSL_cleanse) whenever it goes back to the heap, when it grows
// as when it is destroyed: keys and whatever is derived from the password live in it.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<std::byte, WipingAllocator<std::byte>>;

// The AEAD of a method. AES-GCM takes its key size from the key: 16 or 32 bytes.
using SsCipher = AeadCipher;

struct SsMethod {
    SsCipher cipher = SsCipher::aes_gcm;
    std::size_t key_length = 0;  // also the salt's length
};

// "aes-128-gcm", "aes-256-gcm" and "chacha20-ietf-poly1305"; anything else is unsupported.
Result<SsMethod> ss_method(std::string_view method);

// Key (and salt) length of a method ss_method() accepts.
Result<std::size_t> ss_key_length(std::string_view method);

// MD5 chain over the password: D1 = MD5(pw), Di = MD5(D(i-1) || pw), cut to key_length.
SecretBytes ss_master_key(std::string_view password, std::size_t key_length);

// HKDF-SHA1(ikm = master key, salt, info = "ss-subkey"), as long as the master key.
SecretBytes ss_subkey(std::span<const std::byte> master_key, std::span<const std::byte> salt);

// The salts that streams with each key have sent and received lately. A server draws a
// fresh salt for every response, so a response whose salt is among them is a copy: of a
// request (a middlebox reflecting a client's bytes back, which open with the same key) or of
// an earlier response (a replay). Bounded: past `capacity` the oldest are forgotten. Safe to
// share between threads.
class SsSaltHistory {
public:
    // The one every stream of the process records in.
    static constexpr std::size_t process_capacity = 16384;
    static SsSaltHistory& process();

    explicit SsSaltHistory(std::size_t capacity) : capacity_(capacity) {}

    // Records `salt` for `master_key`; false if it was recorded already.
    bool record(std::span<const std::byte> master_key, std::span<const std::byte> salt);

private:
    // A digest of key and salt together: the history neither holds keys nor links a salt to
    // the key it came with.
    using Entry = std::array<unsigned char, 16>;
    struct EntryHash {
        std::size_t operator()(const Entry& e) const noexcept;
    };

    std::mutex mutex_;
    std::size_t capacity_;
    std::deque<Entry> order_;  // oldest first
    std::unordered_set<Entry, EntryHash> entries_;
};

// One direction's AEAD with its nonce counter.
class SsAead {
public:
    // For AES-GCM a 16- or 32-byte subkey selects AES-128-GCM or AES-256-GCM; ChaCha20-Poly1305
    // takes 32 bytes.
    bool init(std::span<const std::byte> subkey, bool encrypt, SsCipher cipher = SsCipher::aes_gcm);
    // Writes in.size() ciphertext bytes and the tag to `out` (in and out may be the same).
    bool seal(std::span<const std::byte> in, std::byte* out);
    // Decrypts `data` into `out` (which may be `data` itself) and checks `tag`; false on a
    // forged or damaged block.
    bool open(std::span<const std::byte> data, const std::byte* tag, std::byte* out);

    std::uint64_t counter() const { return counter_; }

private:
    void next_nonce(AeadKey::Nonce& nonce);

    AeadKey key_;
    std::uint64_t counter_ = 0;
};

// The sending direction. Sealed chunks stay in the sealer's buffer until the caller has
// handed all of their bytes to the transport (consume), so that no data is ever sealed a
// second time after a short or failed write.
class SsSealer {
public:
    static constexpr std::size_t max_payload = 0x3F00;
    static constexpr std::size_t chunk_overhead = 2 + ss_tag_size + ss_tag_size;

    // Keys the direction with the subkey of `master_key` and `salt`.
    bool init(std::span<const std::byte> master_key, std::span<const std::byte> salt,
              SsCipher cipher = SsCipher::aes_gcm);

    // Appends one chunk for at most max_payload bytes. Room is kept for two full chunks,
    // so a caller seals only while at most one chunk is unsent.
    bool seal(std::span<const std::byte> payload);
    // Puts `bytes` as they are ahead of the chunks, before the first is sealed (the salt).
    bool lead(std::span<const std::byte> bytes);

    std::span<const std::byte> unsent() const { return {base_ + begin_, end_ - begin_}; }
    void consume(std::size_t n);

    std::uint64_t counter() const { return aead_.counter(); }

private:
    static constexpr std::size_t capacity = 2 * (chunk_overhead + max_payload);
    // Chunks are sealed into a small buffer inside the sealer until one does not fit; the
    // large buffer comes then and stays. A connection that only sends small messages never
    // makes it resident.
    static constexpr std::size_t small_size = 1024;

    SsAead aead_;
    std::unique_ptr<std::byte[]> buf_;  // the large buffer, once a chunk needs it
    std::byte* base_ = nullptr;         // small_ or buf_
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::byte small_[small_size];  // left uninitialised: sealing fills it
};

// The receiving direction: salt first, then chunks. The caller reads from the transport
// into space(), commits what arrived, and either calls open() and takes plaintext() until
// it is empty, or has read_into() open everything buffered into its own buffer. A payload
// opened by open() is decrypted in place, so plaintext() points into the opener's buffer
// and stays valid until consume() or the next space().
class SsOpener {
public:
    // Large enough that one transport read carries several chunks: the per-read cost, not
    // AES, dominates at loopback rates.
    static constexpr std::size_t read_size = 65536;
    // Until a read fills this much, reads land in a small buffer inside the opener: a
    // connection that only ever sees small messages, or sits idle, never makes the large
    // buffer resident. The first read that fills it brings the large one in for good.
    static constexpr std::size_t small_size = 2048;
    static constexpr std::size_t max_length = 0x3FFF;

    // The peer's salt is as long as `master_key`. Our own direction's salt is recorded in
    // `history`, and the peer's salt is refused if it is ours or already recorded there.
    bool init(std::span<const std::byte> master_key, std::span<const std::byte> request_salt,
              SsSaltHistory& history, SsCipher cipher = SsCipher::aes_gcm);

    // Room for one read from the transport (read_size bytes once reads have filled the small
    // buffer, at least one byte before); call only while plaintext() is empty.
    std::span<std::byte> space();
    void commit(std::size_t n);

    // Opens buffered blocks until a payload is available or more ciphertext is needed.
    // Errors are final: every later call repeats them.
    Status open();

    std::span<const std::byte> plaintext() const { return {base_ + plain_, plain_len_}; }
    void consume(std::size_t n);

    // Fills `out` with plaintext: what open() left unconsumed, then buffered chunks, each
    // payload decrypted straight into `out`, for as long as the next one fits whole. A payload
    // larger than all of `out` is opened in place and delivered over several calls. `written`
    // counts the bytes delivered, which come before any error (errors stay final as with open()).
    Status read_into(std::span<std::byte> out, std::size_t& written);

    // True only when read_into() will deliver bytes (or fail) without more ciphertext. It may
    // open length blocks to tell. Before the first read_into() has taken the salt, it cannot
    // tell and says false.
    bool ready();

    // For the end of the transport's input: an error when a salt or chunk is incomplete.
    Status finish() const;

    std::uint64_t counter() const { return aead_.counter(); }

private:
    // What is left unopened when space() moves it to the front is less than one chunk, so a
    // full read always fits; kept under malloc's mmap threshold so that a connection does
    // not cost a mapping.
    static constexpr std::size_t capacity = 2 * read_size - 4096;
    static_assert(capacity - (2 + ss_tag_size + max_length + ss_tag_size) >= read_size);

    Status fail(Error e);
    // Checks the peer's salt, which must be buffered at begin_, and keys the direction with it.
    Status take_salt();
    // Opens the length block at begin_, which must be buffered.
    Status open_length();
    // Opens until one payload is open: into `to` when it fits in `room` (its length goes to
    // `direct`), else in place as plaintext(), or, unless `in_place`, not yet.
    Status open_one(std::byte* to, std::size_t room, std::size_t& direct, bool in_place);

    std::size_t room() const { return base_ == small_ ? small_size : capacity; }

    SsAead aead_;
    SsCipher cipher_ = SsCipher::aes_gcm;
    SecretBytes master_key_;
    std::vector<std::byte> request_salt_;
    SsSaltHistory* history_ = nullptr;
    std::unique_ptr<std::byte[]> buf_;  // the large buffer, once reads need it
    std::byte* base_ = nullptr;         // small_ or buf_
    bool filled_small_ = false;         // a read filled what it was offered of small_
    std::size_t offered_ = 0;           // size of the last space()
    std::size_t begin_ = 0;  // first unopened ciphertext byte
    std::size_t end_ = 0;    // end of received bytes
    std::size_t plain_ = 0;  // plaintext of the last opened payload, not yet consumed
    std::size_t plain_len_ = 0;
    std::optional<std::size_t> pending_length_;  // payload length opened, payload awaited
    bool have_salt_ = false;
    std::optional<Error> failed_;
    std::byte small_[small_size];  // left uninitialised: reads fill it
};

}  // namespace quillon
