// The Mux.Cool receiver over arbitrary server bytes, fed in pieces and read into buffers of
// sizes byte 0 picks. What it delivers must be exactly what a plain walk over the whole
// input with parse_mux_head finds for session 1 (its "keep" data up to its "end"), whatever
// the pieces; a malformed head or an "end" with the error flag must fail it, input cut short
// before the end must fail finish(), and ready() must never promise a read that then waits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/mux_codec.h"

namespace {

using quillon::MuxReceiver;
using quillon::MuxStatus;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Walk {
    std::vector<std::byte> data;
    bool ended = false;
    bool failed = false;
};

Walk walk(std::span<const std::byte> in) {
    Walk w;
    std::size_t pos = 0;
    for (;;) {
        auto head = quillon::parse_mux_head(in.subspan(pos));
        if (!head) {
            w.failed = true;
            return w;
        }
        if (!*head) return w;
        const auto& h = **head;
        pos += h.head_size;
        const std::size_t have = std::min(h.data_length, in.size() - pos);
        if (h.session == 1 && h.status == MuxStatus::keep) {
            w.data.insert(w.data.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                          in.begin() + static_cast<std::ptrdiff_t>(pos + have));
        }
        if (h.session == 1 && h.status == MuxStatus::end) {
            if ((h.option & quillon::k_mux_option_error) != 0) {
                w.failed = true;
            } else {
                w.ended = true;
            }
            return w;
        }
        if (have < h.data_length) return w;
        pos += have;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::size_t pieces[] = {1, 2, 5, 64, 4096, 65536};
    static constexpr std::size_t buffers[] = {1, 3, 100, 16384};
    const std::size_t piece = pieces[data[0] % std::size(pieces)];
    const std::size_t buffer = buffers[(data[0] / std::size(pieces)) % std::size(buffers)];
    const std::span<const std::byte> wire(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    const Walk expected = walk(wire);

    MuxReceiver rx(1);
    std::vector<std::byte> out;
    std::vector<std::byte> buf(buffer);
    std::size_t pos = 0;
    bool failed = false;
    for (;;) {
        const bool ready = rx.ready();
        std::size_t n = 0;
        const auto s = rx.read_into(buf, n);
        check(n <= buf.size());
        check(!ready || n > 0 || !s || rx.ended());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0) continue;
        if (!s) {
            failed = true;
            break;
        }
        if (rx.ended()) break;
        if (pos == wire.size()) {
            failed = !rx.finish();
            break;
        }
        const auto space = rx.space();
        check(!space.empty());
        const std::size_t take = std::min({piece, space.size(), wire.size() - pos});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), take, space.begin());
        rx.commit(take);
        pos += take;
    }
    check(out == expected.data);
    check(rx.ended() == expected.ended);
    check(failed == !expected.ended);
    return 0;
}
