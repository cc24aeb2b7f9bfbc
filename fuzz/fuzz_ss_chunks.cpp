// The Shadowsocks chunk opener over arbitrary input, both key sizes and both AEADs (a 32-byte
// key runs each input under AES-256-GCM and again under ChaCha20-Poly1305), driven the way the
// stream reads: read_into() into the caller's buffer, ready() between reads, and a read
// from the transport into space() only when nothing could be delivered.
//
// Byte 0 picks the key size (bit 0), the mode (bit 1) and, in the rest, the sizes of the
// pieces the input arrives in and of the caller's buffers: fixed ones, or a different size
// for each read. Raw mode hands the remaining bytes to the opener as they are (salt
// included). Built mode reads them as a little program that writes a correctly sealed
// stream: chunks of any declared length, empty chunks, a flipped bit, a cut at the end.
// Whatever the input, the plaintext that comes out must be a prefix of what was sealed, a
// clean stream must come out whole, and ready() must never promise a read that then waits
// for more ciphertext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/ss_codec.h"

namespace {

using quillon::SsAead;
using quillon::SsCipher;
using quillon::SsOpener;

struct Built {
    std::vector<std::byte> wire;
    std::vector<std::byte> expected;  // payloads the opener may deliver, in order
    bool clean = true;                // no damage: everything must come out, no error
    bool expected_closed = false;     // an oversized length ends what can be delivered
};

void seal(SsAead& aead, std::vector<std::byte>& wire, std::span<const std::byte> plain) {
    const std::size_t at = wire.size();
    wire.resize(at + plain.size() + quillon::ss_tag_size);
    if (!aead.seal(plain, wire.data() + at)) __builtin_trap();
}

Built build(std::span<const std::byte> master, SsCipher cipher, const std::uint8_t* p, std::size_t n) {
    Built b;
    b.wire.assign(master.size(), std::byte{0x11});
    SsAead aead;
    if (!aead.init(quillon::ss_subkey(master, b.wire), true, cipher)) __builtin_trap();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t op = p[i++];
        switch (op % 4) {
        case 0: {  // chunk of a declared length, payload from the input, zero-padded
            if (n - i < 2) return b;
            const std::size_t len = static_cast<std::size_t>(p[i]) << 8 | p[i + 1];
            i += 2;
            std::vector<std::byte> payload(len);
            const std::size_t take = std::min(len, n - i);
            std::copy_n(reinterpret_cast<const std::byte*>(p + i), take, payload.begin());
            i += take;
            const std::byte be[2] = {std::byte(len >> 8), std::byte(len & 0xFF)};
            seal(aead, b.wire, be);
            if (len != 0) seal(aead, b.wire, payload);  // a zero length has no payload block
            if (len > SsOpener::max_length) b.expected_closed = true;
            if (!b.expected_closed) b.expected.insert(b.expected.end(), payload.begin(), payload.end());
            break;
        }
        case 1: {  // a payload block where a length block belongs: must not open
            seal(aead, b.wire, {});
            b.clean = false;
            break;
        }
        case 2: {  // flip one bit somewhere in what was written so far
            if (n - i < 2) return b;
            const std::size_t at = (static_cast<std::size_t>(p[i]) << 8 | p[i + 1]) % b.wire.size();
            b.wire[at] ^= std::byte{static_cast<unsigned char>(1u << (op >> 5))};
            b.clean = false;
            i += 2;
            break;
        }
        case 3:  // cut the stream short and stop
            b.wire.resize(b.wire.size() - std::min<std::size_t>(op >> 2, b.wire.size()));
            b.clean = false;
            return b;
        }
    }
    return b;
}

// Sizes for the pieces and the caller's buffers: a fixed entry, or (the last index) a fresh
// pick from the table for every read.
class Schedule {
public:
    Schedule(std::span<const std::size_t> sizes, std::size_t pick, std::uint32_t seed)
        : sizes_(sizes), pick_(pick), state_(seed | 1) {}

    std::size_t next() {
        if (pick_ < sizes_.size()) return sizes_[pick_];
        return sizes_[bits() % sizes_.size()];
    }
    bool coin() { return (bits() & 1) != 0; }

private:
    std::uint32_t bits() {  // xorshift32: cheap, and the same input always runs the same way
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    std::span<const std::size_t> sizes_;
    std::size_t pick_;
    std::uint32_t state_;
};

}  // namespace

namespace {

void run(const std::uint8_t* data, std::size_t size, SsCipher cipher) {
    const std::uint8_t flags = data[0];
    const std::size_t key_length = (flags & 1) ? 32 : 16;
    const bool built = (flags & 2) != 0;
    // Pieces as a transport delivers them; buffers as callers offer them (a relay's, a
    // one-byte reader's, one chunk's worth and one byte less, more than the opener holds).
    static constexpr std::size_t pieces[] = {1, 3, 17, 18, 100, 4096, 16384, 65536};
    static constexpr std::size_t buffers[] = {16384, 1, 2, 18, 1000, 16383, 65536 + 1};
    const std::size_t sizes = flags >> 2;
    Schedule piece(pieces, sizes % 8 == 7 ? std::size(pieces) : sizes % 8,
                   static_cast<std::uint32_t>(size) * 2654435761u);
    Schedule buffer(buffers, sizes / 8, static_cast<std::uint32_t>(flags) * 40503u + 7u);
    std::vector<std::byte> buf;  // the caller's buffer of the moment
    const auto master = quillon::ss_master_key("fuzz", key_length);

    Built b;
    if (built) {
        b = build(master, cipher, data + 1, size - 1);
    } else {
        b.wire.assign(reinterpret_cast<const std::byte*>(data + 1),
                      reinterpret_cast<const std::byte*>(data + size));
        b.clean = false;
    }

    // A history of this input's own: the next input may open the same salt again.
    quillon::SsSaltHistory history(2);
    const std::vector<std::byte> request_salt(key_length, std::byte{0x22});
    SsOpener opener;
    if (!opener.init(master, request_salt, history, cipher)) __builtin_trap();
    std::vector<std::byte> out;
    std::size_t pos = 0;
    bool failed = false;
    for (;;) {
        // A relay asks between reads whether the next one can go without waiting; asking
        // must not change what comes out, so it is asked on some rounds only.
        const bool asked = buffer.coin();
        const bool ready = asked && opener.ready();
        buf.assign(buffer.next(), std::byte{0});
        std::size_t n = 0;
        const auto s = opener.read_into(buf, n);
        if (n > buf.size()) __builtin_trap();
        if (ready && n == 0 && s) __builtin_trap();  // promised bytes or an error, got neither
        if (n > 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            continue;  // the bytes go to the caller; an error, if any, comes with the next read
        }
        if (!s) {
            failed = true;
            break;
        }
        if (pos == b.wire.size()) {
            failed = !opener.finish();
            break;
        }
        const auto space = opener.space();
        if (space.empty()) __builtin_trap();
        const std::size_t take = std::min({piece.next(), space.size(), b.wire.size() - pos});
        std::copy_n(b.wire.begin() + static_cast<std::ptrdiff_t>(pos), take, space.begin());
        opener.commit(take);
        pos += take;
    }

    if (built) {
        if (out.size() > b.expected.size() || !std::equal(out.begin(), out.end(), b.expected.begin())) {
            __builtin_trap();
        }
        if (b.clean && !b.expected_closed && (failed || out.size() != b.expected.size())) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    run(data, size, SsCipher::aes_gcm);
    if ((data[0] & 1) != 0) run(data, size, SsCipher::chacha20_poly1305);
    return 0;
}
