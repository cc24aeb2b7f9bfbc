#pragma once
// WebSocket frames as a client sends and receives them. Pure: no I/O, no coroutines, so
// the fuzzers can build it.
//
//   byte 0      FIN | RSV1-3 | opcode (4 bits)
//   byte 1      MASK | length code (7 bits): 0..125 the length, 126 16-bit, 127 64-bit
//   [2 or 8]    extended length, big-endian
//   [4]         masking key, when MASK is set
//   payload     XORed with key[i % 4] when masked

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace quillon::ws {

inline constexpr std::uint8_t opcode_continuation = 0x0;
inline constexpr std::uint8_t opcode_text = 0x1;
inline constexpr std::uint8_t opcode_binary = 0x2;
inline constexpr std::uint8_t opcode_close = 0x8;
inline constexpr std::uint8_t opcode_ping = 0x9;
inline constexpr std::uint8_t opcode_pong = 0xA;

// Payload bytes one outgoing data frame carries at most.
inline constexpr std::size_t max_send_payload = 65536;

// Payload bytes one incoming frame may carry. A frame is buffered whole before it is
// decoded, so this bounds what one server can make us hold per connection. Servers
// carry proxied bytes in frames of at most a few tens of KiB (their own read sizes);
// 1 MiB leaves a wide margin for any of them and still keeps a hostile length field
// (the format allows 2^63) from growing the buffer without limit.
inline constexpr std::size_t max_receive_payload = std::size_t{1} << 20;

// Header bytes of a masked frame at most: 2 + 8 (64-bit length) + 4 (key).
inline constexpr std::size_t max_header_size = 14;

using MaskKey = std::array<std::byte, 4>;

// Writes the header of a masked frame with FIN set (byte 0 = 0x80 | opcode) into `out`
// and gives its size: 6, 8 or 14 bytes.
std::size_t encode_frame_header(std::uint8_t opcode, std::uint64_t payload_size, const MaskKey& key,
                                std::span<std::byte, max_header_size> out);

// XORs `bytes` with the key, the first byte with key[0]. Masking twice restores the input.
void apply_mask(std::span<std::byte> bytes, const MaskKey& key);

// Appends one complete masked frame (FIN set) carrying `payload` to `out`. The vector's
// capacity is reused, so a warmed-up buffer allocates nothing.
void append_frame(std::vector<std::byte>& out, std::uint8_t opcode, std::span<const std::byte> payload,
                  const MaskKey& key);

// What one pass of parse_frames found.
struct ParsedFrames {
    std::size_t consumed = 0;  // bytes of complete frames taken from the front of the input
    bool ping = false;         // a ping arrived; the last one's payload is in `ping_payload`
    bool closed = false;       // a close frame arrived; nothing after it was parsed
};

// Parses the complete frames at the front of `in`, in order: the payloads of data frames
// (continuation, text, binary) are appended to `data`, a ping's payload replaces
// `ping_payload`, a close frame ends the pass, other opcodes are dropped. Server frames
// are normally unmasked; masked ones are unmasked. FIN and RSV bits are not examined.
// A trailing incomplete frame is left for the next pass. A frame announcing more than
// max_receive_payload bytes fails with "ws: frame too large ({} bytes)" as soon as its
// length is readable; a pass that already took frames stops in front of it instead, so
// what came earlier is delivered first and the next pass reports it.
Result<ParsedFrames> parse_frames(std::span<const std::byte> in, std::vector<std::byte>& data,
                                  std::vector<std::byte>& ping_payload);

}  // namespace quillon::ws
