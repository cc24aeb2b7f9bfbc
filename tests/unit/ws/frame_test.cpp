/*
 * Checks WebSocket frame encoding and parsing against bytes written out by hand. Small helpers
 * build and join byte strings, so each expected frame can be read next to its input. The encoding
 * tests pass a fixed mask key, which makes the masked output predictable. The parsing tests feed
 * whole, partial and oversized frames and check how many bytes were consumed, since a caller must
 * keep the rest for the next pass.
 */
#include "ws/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::ws {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::string_view s) {
    Bytes out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Takes ints so that expressions such as 0x80 | 126 or 'x' ^ 1 need no cast. Values must lie in 0
// to 255, as the cast keeps only the low eight bits: 300 would become 0x2C.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// The left operand is a copy, so named frames such as hello can be reused in several cases.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const MaskKey rfc_key{std::byte{0x37}, std::byte{0xfa}, std::byte{0x21}, std::byte{0x3d}};

struct HeaderCase {
    std::uint64_t size;
    Bytes header;  // without the key
};

TEST(EncodeFrameHeader, LengthForms) {
    // The sizes sit on both sides of each switch in length form: up to 125 in the second byte
    // itself, up to 65535 as 126 plus two bytes, beyond that as 127 plus eight, high byte first.
    // 0x80 is the mask bit. 70000 is 0x11170, hence the ending 01 11 70.
    const HeaderCase cases[] = {
        {0, bytes({0x82, 0x80})},
        {125, bytes({0x82, 0x80 | 125})},
        {126, bytes({0x82, 0x80 | 126, 0x00, 0x7E})},
        {65535, bytes({0x82, 0x80 | 126, 0xFF, 0xFF})},
        {65536, bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {70000, bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
    };
    for (const auto& c : cases) {
        std::array<std::byte, max_header_size> out{};
        // The returned size includes the four key bytes, so size 126 gives 4 + 4 = 8. Only that
        // much of the buffer is compared.
        const std::size_t n = encode_frame_header(opcode_binary, c.size, rfc_key, out);
        const Bytes expected = c.header + Bytes(rfc_key.begin(), rfc_key.end());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected) << c.size;
    }
}

TEST(AppendFrame, MasksPayload) {
    // The masked "Hello" of RFC 6455 section 5.7, as a binary frame.
    Bytes frame;
    append_frame(frame, opcode_binary, bytes("Hello"), rfc_key);
    // The key repeats every four bytes: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte 'o' uses
    // 0x37 again, 0x6f ^ 0x37 = 0x58.
    EXPECT_EQ(frame, bytes({0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

    // Appends after what is there; the wide masking path and its tail agree with the
    // byte-wise definition at every length around the 8-byte step.
    for (std::size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u}) {
        Bytes payload(size);
        // 7 is odd, so the pattern repeats only after 256 bytes and a byte shifted within an
        // 8-byte step shows up.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i * 7 + 3);
        Bytes out = bytes("prefix");
        append_frame(out, opcode_pong, payload, rfc_key);
        // Two fixed bytes plus the four-byte key, and two more for the 16-bit length that size
        // 1000 needs. The other 6 below is the length of "prefix".
        const std::size_t header = size <= 125 ? 6 : 8;
        ASSERT_EQ(out.size(), 6 + header + size);
        EXPECT_EQ(out[6], std::byte{0x8A});
        for (std::size_t i = 0; i < size; ++i) {
            // XOR with the same key undoes the mask. The key index counts from the start of the
            // payload, not of the buffer.
            ASSERT_EQ(out[6 + header + i] ^ rfc_key[i % 4], payload[i]) << size << " at " << i;
        }
    }
}

struct ParseCase {
    const char* name;
    Bytes in;
    std::size_t consumed;
    std::string data;
    std::optional<std::string> ping = std::nullopt;
    bool closed = false;
};

TEST(ParseFrames, Table) {
    const Bytes hello = bytes({0x82, 0x05}) + bytes("Hello");
    const Bytes masked_hello = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    const Bytes big = bytes({0x82, 126, 0x01, 0x00}) + Bytes(256, std::byte{'z'});
    const Bytes ping_x = bytes({0x89, 0x01, 'x'});
    const Bytes close = bytes({0x88, 0x02, 0x03, 0xe8});
    // consumed counts whole frames only, including dropped ones: the pong and reserved case is 3 +
    // 3 + 2 + 7 = 15. A partial frame adds nothing, and close counts itself but not what follows:
    // 7 + 4 = 11.
    const ParseCase cases[] = {
        {"empty", {}, 0, ""},
        {"one byte", bytes({0x82}), 0, ""},
        {"unmasked", hello, 7, "Hello"},
        {"masked from server", masked_hello, 11, "Hello"},
        {"text then continuation, FIN clear first",
         bytes({0x01, 0x03}) + bytes("Hel") + bytes({0x80, 0x02}) + bytes("lo"), 9, "Hello"},
        {"RSV bits ignored", bytes({0xF2, 0x02}) + bytes("ok"), 4, "ok"},
        {"16-bit length", big, 260, std::string(256, 'z')},
        {"64-bit length, not minimal", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 2}) + bytes("hi"), 12, "hi"},
        {"empty data frame", bytes({0x82, 0x00}) + hello, 9, "Hello"},
        {"partial 16-bit length", bytes({0x82, 126, 0x01}), 0, ""},
        {"partial 64-bit length", bytes({0x82, 127, 0, 0, 0}), 0, ""},
        {"partial key", bytes({0x82, 0x85, 0x37, 0xfa}), 0, ""},
        {"partial payload kept for later", hello + bytes({0x82, 0x05}) + bytes("Hel"), 7, "Hello"},
        {"ping remembered, not data", ping_x + hello, 10, "Hello", "x"},
        {"last ping wins", ping_x + bytes({0x89, 0x01, 'y'}), 6, "", "y"},
        {"masked ping", bytes({0x89, 0x81, 1, 2, 3, 4, 'x' ^ 1}), 7, "", "x"},
        {"pong and reserved opcodes dropped",
         bytes({0x8A, 0x01, 'p', 0x83, 0x01, 'r', 0x8B, 0x00}) + hello, 15, "Hello"},
        {"close stops parsing", hello + close + hello, 11, "Hello", std::nullopt, true},
        {"close without payload", bytes({0x88, 0x00}), 2, "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = bytes("old");  // appended to, never replaced
        // A received ping must replace this content, not extend it. Without one, only the flag is
        // checked.
        Bytes ping = bytes("stale");
        auto parsed = parse_frames(c.in, data, ping);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed->consumed, c.consumed);
        EXPECT_EQ(text(data), "old" + c.data);
        EXPECT_EQ(parsed->ping, c.ping.has_value());
        if (c.ping) {
            EXPECT_EQ(text(ping), *c.ping);
        }
        EXPECT_EQ(parsed->closed, c.closed);
    }
}

Bytes header_with_length(std::uint64_t length) {
    Bytes out = bytes({0x82, 127});
    // Highest byte first: i = 7 shifts by 56 and the cast keeps the low eight bits. No payload
    // follows the ten bytes.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>(length >> (8 * i)));
    return out;
}

TEST(ParseFrames, SizeCap) {
    Bytes data;
    Bytes ping;

    // At the cap: waits for the payload.
    auto at_cap = parse_frames(header_with_length(max_receive_payload), data, ping);
    ASSERT_TRUE(at_cap.ok());
    EXPECT_EQ(at_cap->consumed, 0u);

    // Above it: refused from the header alone, before any payload is buffered.
    struct {
        std::uint64_t length;
        const char* error;
    } const over[] = {
        {max_receive_payload + 1, "ws: frame too large (1048577 bytes)"},
        {std::uint64_t{1} << 63, "ws: frame too large (9223372036854775808 bytes)"},
        {~std::uint64_t{0}, "ws: frame too large (18446744073709551615 bytes)"},
    };
    // The two huge lengths catch arithmetic slips: read as signed they are negative, and adding a
    // 10-byte header to the last one wraps round to 9.
    for (const auto& c : over) {
        auto parsed = parse_frames(header_with_length(c.length), data, ping);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), Error::invalid_data(c.error));
    }

    // Frames ahead of an oversized one are handed out first; the next pass fails.
    const Bytes stream = bytes({0x82, 0x02}) + bytes("ok") + header_with_length(max_receive_payload + 1);
    auto first = parse_frames(stream, data, ping);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->consumed, 4u);
    // data is shared with the calls above, so this also shows that the refused frames appended
    // nothing.
    EXPECT_EQ(text(data), "ok");
    // Skips the consumed bytes as a caller would, so the oversized header now comes first.
    auto second = parse_frames(std::span(stream).subspan(first->consumed), data, ping);
    EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace quillon::ws
