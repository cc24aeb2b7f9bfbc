#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/vless_codec.h"

namespace {

struct Outcome {
    bool failed = false;
    bool complete = false;
    std::size_t header = 0;
};

// Feeds `data` in pieces of `step` bytes (0: all at once), as reads of any size deliver it.
Outcome parse(std::span<const std::uint8_t> data, std::size_t step) {
    quillon::VlessResponseParser parser;
    Outcome out;
    std::size_t pos = 0;
    while (pos < data.size() && !parser.complete()) {
        std::size_t n = step == 0 ? data.size() - pos : std::min(step, data.size() - pos);
        auto used = parser.feed(data.subspan(pos, n));
        if (!used) {
            out.failed = true;
            return out;
        }
        if (*used > n) __builtin_trap();
        out.header += *used;
        // A piece is eaten whole unless the header ends inside it.
        if (*used < n && !parser.complete()) __builtin_trap();
        pos += n;
    }
    out.complete = parser.complete();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    Outcome whole = parse(bytes, 0);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}}) {
        Outcome pieces = parse(bytes, step);
        if (pieces.failed != whole.failed || pieces.complete != whole.complete ||
            (whole.complete && pieces.header != whole.header)) {
            __builtin_trap();
        }
    }
    if (size > 0 && (data[0] != 0) != whole.failed) __builtin_trap();
    if (whole.complete && whole.header != 2 + std::size_t{data[1]}) __builtin_trap();
    // The user id parser reads the credential text of untrusted share links.
    (void)quillon::parse_vless_user_id(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
