/*
 * Traps when the HTTP response decoder, the chunked decoder or the URL splitter breaks a rule on
 * arbitrary bytes. The raw input goes to all three first. Then its first byte seeds round_trip(),
 * which chunk-encodes the remaining bytes and expects the decoder to return them unchanged.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fetch/http_codec.h"

namespace {

// Re-encodes `payload` in chunks whose sizes, hex case, padding and extensions come from
// `seed`; decoding must give the payload back.
void round_trip(std::string_view payload, std::uint8_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly (bit 0 just alternates), so they are
        // dropped.
        return state >> 8;
    };
    std::string encoded;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        // From 1 to 300 bytes, never 0: a zero size would end the body early.
        const std::size_t n = std::min<std::size_t>(payload.size() - pos, 1 + next() % 300);
        char size[32];
        std::snprintf(size, sizeof size, (next() & 1) ? "%zx" : "%zX", n);
        if (next() % 4 == 0) encoded += ' ';
        encoded += size;
        if (next() % 3 == 0) encoded += ";name=value";
        encoded += "\r\n";
        encoded.append(payload.substr(pos, n));
        encoded += "\r\n";
        pos += n;
    }
    encoded += "0\r\n\r\n";
    const std::string head = (seed & 1) ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        : "HTTP/1.0 404 x\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n";
    auto body = quillon::http_response_body(head + encoded);
    if (!body || body->bytes != payload || !body->cut.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto body = quillon::http_response_body(text);
    const std::size_t head_end = text.find("\r\n\r\n");
    if (body.ok() != (head_end != std::string_view::npos)) __builtin_trap();
    // A body implies head_end was found, so the subtraction cannot wrap: "A\r\n\r\nhi" has size 7
    // and head_end 1, leaving 2.
    if (body && body->bytes.size() > size - head_end - 4) __builtin_trap();

    // Never longer than its input, whatever the input.
    if (quillon::decode_chunked_body(text).bytes.size() > size) __builtin_trap();

    if (auto url = quillon::split_source_url(text)) {
        if (!text.starts_with("https://") || url->path.empty() || url->path.front() != '/') __builtin_trap();
        if (url->host.size() + url->path.size() > size) __builtin_trap();
        (void)quillon::source_request(*url);
    } else if (text.starts_with("https://")) {
        // Every text with this prefix must split, even one with nothing after it.
        __builtin_trap();
    }

    // Empty input has no seed byte, and substr(1) would throw.
    if (size > 0) round_trip(text.substr(1), data[0]);
    return 0;
}
