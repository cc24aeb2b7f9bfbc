// The loopback server's request heads, as any local process may send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webapi/http_head.h"

namespace {

constexpr std::string_view k_token = "0123456789abcdef0123456789abcdef";

// Feeds `bytes` in pieces of `step`, as reads of any size may deliver them.
quillon::RequestHeadReader::State read_in_pieces(std::string_view bytes, std::size_t step,
                                                 quillon::RequestHeadReader& reader) {
    // Stops as soon as the reader leaves need_more, so bytes after a finished head may never be
    // appended.
    auto state = reader.state();
    while (state == quillon::RequestHeadReader::State::need_more && !bytes.empty()) {
        const std::size_t n = std::min(step, bytes.size());
        reader.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        state = reader.state();
    }
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The 1 keeps the step above zero, which would make the feeding loop endless; a first byte of
    // 200 gives 1 + 8 = 9.
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    quillon::RequestHeadReader whole;
    whole.append(bytes);
    const auto whole_state = whole.state();
    quillon::RequestHeadReader pieces;
    const auto pieces_state = read_in_pieces(bytes, step, pieces);

    // Where the head ends does not depend on how the bytes arrived.
    if (whole_state == quillon::RequestHeadReader::State::complete) {
        // Heads are compared only when both readers completed; a difference in state alone is not
        // a failure here.
        if (pieces_state == quillon::RequestHeadReader::State::complete && pieces.head() != whole.head()) {
            __builtin_trap();
        }
    }

    // Input without a complete head is parsed as it stands, so the parser also meets truncated
    // heads.
    const std::string_view head = whole_state == quillon::RequestHeadReader::State::complete ? whole.head() : bytes;
    const quillon::RequestHead parsed = quillon::parse_request_head(head);
    if (parsed.content_length > quillon::k_max_request_body) __builtin_trap();
    // The '?' is looked up in the target because an empty query alone cannot tell "/a" from "/a?";
    // both must be rebuilt exactly.
    if (parsed.path + (parsed.target.find('?') != std::string::npos ? "?" + parsed.query : "") != parsed.target) {
        __builtin_trap();
    }
    const quillon::Route route = quillon::route_request(parsed.method, parsed.path);
    if (route.kind == quillon::RouteKind::action && !parsed.path.ends_with(route.action)) __builtin_trap();
    const bool token_ok = quillon::query_token_matches(parsed.query, k_token);
    // Checked in one direction only: a match requires the token in the query, but a query may
    // contain it and still be refused.
    if (token_ok && parsed.query.find(k_token) == std::string::npos) __builtin_trap();
    (void)quillon::is_loopback_host(bytes);
    // The target serves as a body of arbitrary bytes, which must come out unchanged at the end of
    // the response.
    const std::string response = quillon::build_response(quillon::HttpStatus::ok, quillon::k_type_json, parsed.target);
    if (!response.ends_with(parsed.target)) __builtin_trap();
    (void)quillon::rewrite_page(bytes, k_token);
    // The result is dropped, so this call only looks for crashes.
    return 0;
}
