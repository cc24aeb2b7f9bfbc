// The server's side of a VMess connection over arbitrary bytes: the response header and the
// chunks after it, for a fixed session. The first byte picks the body security; the rest
// is fed as large as the opener offers and in pieces of 1 and 3 bytes, as reads of any size
// deliver it, and every
// way must give the same plaintext, the same end and the same failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <cstring>
#include <string>

#include "proto/vmess_codec.h"

namespace {

struct Outcome {
    std::string plain;
    bool failed = false;
    bool ended = false;
    bool truncated = false;
};

Outcome run(std::span<const std::uint8_t> wire, std::size_t step, const quillon::VmessSession& session) {
    quillon::VmessOpener opener;
    if (!opener.init(session)) __builtin_trap();
    Outcome out;
    std::size_t at = 0;
    while (true) {
        std::byte buf[4096];
        std::size_t n = 0;
        const quillon::Status s = opener.read_into(buf, n);
        out.plain.append(reinterpret_cast<const char*>(buf), n);
        if (!s) {
            if (n != 0) __builtin_trap();  // bytes come before the error, never with it
            out.failed = true;
            return out;
        }
        if (n > 0) continue;
        if (opener.ended()) break;
        if (opener.ready()) __builtin_trap();  // nothing to deliver, so not ready
        if (at == wire.size()) break;
        auto space = opener.space();
        if (space.empty()) __builtin_trap();
        std::size_t take = step == 0 ? wire.size() - at : std::min(step, wire.size() - at);
        take = std::min(take, space.size());
        std::memcpy(space.data(), wire.data() + at, take);
        opener.commit(take);
        at += take;
    }
    out.ended = opener.ended();
    out.truncated = !opener.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const quillon::VmessSecurity securities[] = {quillon::VmessSecurity::aes_128_gcm,
                                                        quillon::VmessSecurity::chacha20_poly1305,
                                                        quillon::VmessSecurity::none};
    // The session of the codec's vectors: request key 00..0f, iv 10..1f, response auth 0x20.
    std::uint8_t random[33];
    for (std::uint8_t i = 0; i < 33; ++i) random[i] = i;
    const auto session = quillon::vmess_session(random, securities[data[0] % 3]);
    const std::span<const std::uint8_t> wire(data + 1, size - 1);
    const Outcome whole = run(wire, 0, session);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}}) {
        const Outcome pieces = run(wire, step, session);
        if (pieces.plain != whole.plain || pieces.failed != whole.failed || pieces.ended != whole.ended ||
            pieces.truncated != whole.truncated) {
            __builtin_trap();
        }
    }
    return 0;
}
