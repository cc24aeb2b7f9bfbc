/*
 * Writes masked WebSocket frames and takes received ones apart, working on byte buffers without
 * any I/O. append_frame adds a header, a payload copy and the mask to an output buffer.
 * parse_frames consumes as many whole frames as the input holds, and the caller must drop the
 * consumed bytes and present the remainder again with more data behind it. Both directions share
 * apply_mask, since XOR with the same key also undoes it.
 */
#include "ws/frame.h"

#include <cstring>
#include <string>

namespace quillon::ws {

namespace {

constexpr std::byte mask_bit{0x80};
constexpr std::byte fin_bit{0x80};

// Most significant byte first: 01 2C gives 1 * 256 + 44 = 300. At most 8 bytes fit the result.
std::uint64_t read_be(const std::byte* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
    return v;
}

}  // namespace

// Returns the bytes used, key included; the rest of `out` is left untouched. The shortest length
// form that fits is chosen: 125 fits the second byte, 300 becomes 126, 01, 2C for a header of 4 +
// 4 = 8 bytes, and 65536 needs the 8-byte form, 14 bytes in total.
std::size_t encode_frame_header(std::uint8_t opcode, std::uint64_t payload_size, const MaskKey& key,
                                std::span<std::byte, max_header_size> out) {
    out[0] = fin_bit | std::byte{static_cast<std::uint8_t>(opcode & 0x0F)};
    std::size_t n = 2;
    if (payload_size <= 125) {
        out[1] = mask_bit | std::byte{static_cast<std::uint8_t>(payload_size)};
    } else if (payload_size <= 0xFFFF) {
        out[1] = mask_bit | std::byte{126};
        out[2] = std::byte{static_cast<std::uint8_t>(payload_size >> 8)};
        out[3] = std::byte{static_cast<std::uint8_t>(payload_size)};
        n = 4;
    } else {
        out[1] = mask_bit | std::byte{127};
        for (int i = 0; i < 8; ++i) {
            out[2 + i] = std::byte{static_cast<std::uint8_t>(payload_size >> (56 - 8 * i))};
        }
        n = 10;
    }
    std::memcpy(out.data() + n, key.data(), key.size());
    return n + key.size();
}

void apply_mask(std::span<std::byte> bytes, const MaskKey& key) {
    // Eight bytes at a time: the key repeats every four, so a doubled key lines up with
    // every 8-byte step from the start.
    std::byte doubled[8];
    std::memcpy(doubled, key.data(), 4);
    std::memcpy(doubled + 4, key.data(), 4);
    std::uint64_t word_key;
    std::memcpy(&word_key, doubled, 8);

    std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // memcpy avoids unaligned access. Key and data are loaded the same way, so the machine's
        // byte order does not matter.
        std::memcpy(&w, p + i, 8);
        w ^= word_key;
        std::memcpy(p + i, &w, 8);
    }
    // i is a multiple of 8 here, so the key continues in step: of 11 bytes, the last three use key
    // bytes 0, 1 and 2.
    for (; i < n; ++i) p[i] ^= key[i % 4];
}

void append_frame(std::vector<std::byte>& out, std::uint8_t opcode, std::span<const std::byte> payload,
                  const MaskKey& key) {
    std::array<std::byte, max_header_size> header;
    const std::size_t header_size = encode_frame_header(opcode, payload.size(), key, header);
    out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_size));
    // The mask starts at key byte 0 for this payload, whatever `out` already held. Masking the
    // copy leaves the caller's payload unchanged, but that payload must not lie inside `out`,
    // which may reallocate.
    const std::size_t payload_at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    apply_mask(std::span(out).subspan(payload_at), key);
}

// Appends text, binary and continuation payloads to `data` as one run of bytes, without marking
// where messages end. `ping_payload` is replaced instead, so after several pings in one call the
// last remains. An incomplete frame is left unconsumed from its first byte.
Result<ParsedFrames> parse_frames(std::span<const std::byte> in, std::vector<std::byte>& data,
                                  std::vector<std::byte>& ping_payload) {
    ParsedFrames result;
    while (!result.closed) {
        const std::span<const std::byte> rest = in.subspan(result.consumed);
        if (rest.size() < 2) break;
        const auto opcode = static_cast<std::uint8_t>(std::to_integer<unsigned>(rest[0]) & 0x0F);
        const bool masked = (rest[1] & mask_bit) != std::byte{0};
        const unsigned length_code = std::to_integer<unsigned>(rest[1]) & 0x7F;

        std::size_t header_size = 2;
        std::uint64_t length = length_code;
        if (length_code == 126 || length_code == 127) {
            const std::size_t ext = length_code == 126 ? 2 : 8;
            if (rest.size() < 2 + ext) break;
            length = read_be(rest.data() + 2, ext);
            header_size += ext;
        }
        // Checked before waiting for the payload, so the caller never has to buffer an oversized
        // frame. If earlier frames were consumed, the next call meets this one at the front and
        // returns the error.
        if (length > max_receive_payload) {
            if (result.consumed > 0) break;  // hand out what came before it first
            return Error::invalid_data("ws: frame too large (" + std::to_string(length) + " bytes)");
        }
        MaskKey key{};
        if (masked) {
            if (rest.size() < header_size + 4) break;
            std::memcpy(key.data(), rest.data() + header_size, 4);
            header_size += 4;
        }
        const auto payload_size = static_cast<std::size_t>(length);
        // The header is known to be present, so the subtraction cannot wrap; adding the sizes
        // instead could overflow.
        if (rest.size() - header_size < payload_size) break;
        const std::span<const std::byte> payload = rest.subspan(header_size, payload_size);
        // Counted before looking at the opcode, so ignored frames are skipped as well.
        result.consumed += header_size + payload_size;

        std::vector<std::byte>* target = nullptr;
        switch (opcode) {
            case opcode_continuation:
            case opcode_text:
            case opcode_binary:
                target = &data;
                break;
            case opcode_ping:
                ping_payload.clear();
                target = &ping_payload;
                result.ping = true;
                break;
            case opcode_close:
                // Ends the loop; bytes after the close frame stay unconsumed.
                result.closed = true;
                break;
            default:
                break;  // pong and reserved opcodes carry nothing for us
        }
        if (target != nullptr) {
            const std::size_t at = target->size();
            target->insert(target->end(), payload.begin(), payload.end());
            // Unmasks just the bytes added now, since earlier ones in `data` are already plain.
            if (masked) apply_mask(std::span(*target).subspan(at), key);
        }
    }
    return result;
}

}  // namespace quillon::ws
