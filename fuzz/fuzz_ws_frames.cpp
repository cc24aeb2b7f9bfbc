// Arbitrary bytes as a server's frame stream and as an upgrade response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ws/frame.h"
#include "ws/handshake.h"

namespace {

// Everything one run over a stream leaves behind, kept so that two runs over the same bytes can be
// compared field by field.
struct Outcome {
    std::vector<std::byte> data;
    std::vector<std::byte> last_ping;
    bool ping = false;
    bool closed = false;
    bool failed = false;
};

// Parses `stream` as it would arrive in pieces of `piece` bytes, the way the reader does:
// parse what is buffered, drop what was taken, read more when nothing was.
Outcome parse_in_pieces(std::span<const std::byte> stream, std::size_t piece) {
    Outcome out;
    std::vector<std::byte> buffered;
    std::vector<std::byte> ping;
    std::size_t fed = 0;
    for (;;) {
        // Decoded payload piles up in out.data across calls, while buffered keeps only the bytes
        // not yet taken, such as the start of a frame whose rest has yet to arrive.
        auto parsed = quillon::ws::parse_frames(buffered, out.data, ping);
        if (!parsed) {
            out.failed = true;
            return out;
        }
        // A count past the end would make the erase below run outside the vector.
        if (parsed->consumed > buffered.size()) __builtin_trap();
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        if (parsed->ping) {
            out.ping = true;
            // The same ping buffer goes into every call, so its payload is copied out here; a
            // later ping replaces an earlier one.
            out.last_ping = ping;
        }
        if (parsed->closed) {
            out.closed = true;
            return out;
        }
        // Progress means more frames may already be buffered, so parse again before feeding. The
        // run ends here only when a call takes nothing and the input is used up, so a stream cut
        // inside a frame counts as neither failed nor closed.
        if (parsed->consumed > 0) continue;
        if (fed == stream.size()) return out;
        const std::size_t n = std::min(piece, stream.size() - fed);
        buffered.insert(buffered.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                        stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
    }
}

void check_frames(std::span<const std::byte> input) {
    // However the bytes are split up, the same payload, pings, close and failure result.
    const Outcome whole = parse_in_pieces(input, input.size() + 1);
    // The first byte picks a piece size from 1 to 97: 0x82 is 130, 130 % 97 is 33, so pieces are
    // 34 bytes.
    const std::size_t piece = input.empty() ? 1 : 1 + std::to_integer<std::size_t>(input[0]) % 97;
    const Outcome pieces = parse_in_pieces(input, piece);
    if (whole.data != pieces.data || whole.ping != pieces.ping || whole.last_ping != pieces.last_ping ||
        whole.closed != pieces.closed || whole.failed != pieces.failed) {
        __builtin_trap();
    }
    // Payload is carried in the stream itself, so decoding can never yield more bytes than went
    // in.
    if (whole.data.size() > input.size()) __builtin_trap();
}

// The first four bytes become the mask key and the rest the payload, so a four-byte input tests an
// empty frame.
void check_round_trip(std::span<const std::byte> input) {
    if (input.size() < 4) return;
    quillon::ws::MaskKey key;
    std::memcpy(key.data(), input.data(), 4);
    const auto payload = input.subspan(4);
    std::vector<std::byte> frame;
    quillon::ws::append_frame(frame, quillon::ws::opcode_binary, payload, key);
    std::vector<std::byte> data;
    std::vector<std::byte> ping;
    auto parsed = quillon::ws::parse_frames(frame, data, ping);
    if (!parsed || parsed->consumed != frame.size() || parsed->ping || parsed->closed) __builtin_trap();
    // The four-iterator form also compares lengths, so a shortened payload fails too.
    if (!std::equal(data.begin(), data.end(), payload.begin(), payload.end())) __builtin_trap();
}

void check_response(std::string_view text) {
    static const std::string accept = quillon::ws::expected_accept("dGhlIHNhbXBsZSBub25jZQ==");
    auto head = quillon::ws::parse_upgrade_response(text, accept);
    // Only a nonzero result, the length of a complete response head, has an end to check.
    if (!head || *head == 0) return;
    // The order matters: the first two tests keep *head - 4 from wrapping below zero and substr
    // from throwing.
    if (*head < 4 || *head > text.size() || text.substr(*head - 4, 4) != "\r\n\r\n") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    check_frames(bytes);
    check_round_trip(bytes);
    check_response(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
