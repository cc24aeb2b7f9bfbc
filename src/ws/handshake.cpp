/*
 * Builds and checks the text of a WebSocket client's opening handshake. A nonce becomes the client
 * key, which goes into the request and, through expected_accept, yields the answer
 * parse_upgrade_response looks for, so both must be given the same key. If the path's query offers
 * early data, the first payload can travel in the request, and selects_protocol then tells from
 * the reply whether it was taken.
 */
#include "ws/handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/utf8.h"

namespace quillon::ws {

namespace {

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view line_end = "\r\n";

}  // namespace

std::string make_client_key(std::span<const std::byte, 16> nonce) {
    // Standard alphabet with padding: 16 bytes give 22 characters and "==".
    return encode_base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), false, true);
}

std::string expected_accept(std::string_view client_key) {
    std::string input;
    input.reserve(client_key.size() + accept_guid.size());
    input.append(client_key).append(accept_guid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1) {
        return {};  // cannot match any server's answer, so the handshake fails closed
    }
    // SHA-1 fills 20 bytes of the larger array; digest_size keeps the rest out, so the result has
    // 28 characters.
    return encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest_size), false, true);
}

std::string base64url(std::span<const std::byte> data) {
    return encode_base64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), true);
}

bool selects_protocol(std::string_view head, std::string_view offered) {
    // The views below point into this copy, so it has to outlive the loop.
    const std::string text = utf8_lossy(head);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t stop = rest.find(line_end);
        const std::string_view line = rest.substr(0, stop);
        // Moves on before the checks below, since their `continue` would otherwise meet the same
        // line again.
        rest = stop == std::string_view::npos ? std::string_view{} : rest.substr(stop + line_end.size());
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equals_ascii_nocase(trim(line.substr(0, colon)), "sec-websocket-protocol")) continue;
        // The value is compared with case, unlike the name, because base64url letters differ by
        // case.
        if (trim(line.substr(colon + 1)) == offered) return true;
    }
    return false;
}

std::size_t early_data_limit(std::string_view path) {
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos) return 0;
    std::string_view query = path.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // The first "ed=" item decides: "/p?x=1&ed=2048" gives 2048, while "ed=20x" gives 0 even
        // if a valid item follows.
        if (!item.starts_with("ed=")) continue;
        const std::string_view digits = item.substr(3);
        std::size_t value = 0;
        bool ok = !digits.empty();
        // Limiting the value after each digit keeps the next product small, so no number of digits
        // can overflow it: 99999 goes 9, 99, 999, 8192, 8192. One wrong character clears `ok` for
        // good.
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            // Saturates: a larger offer still takes what we send.
            if (ok) value = std::min(max_early_data, value * 10 + static_cast<std::size_t>(c - '0'));
        }
        return ok ? value : 0;
    }
    return 0;
}

std::string build_upgrade_request(std::string_view path, std::string_view host, std::string_view client_key,
                                  std::span<const std::byte> early_data) {
    std::string out;
    out.reserve(160 + path.size() + host.size() + early_data.size() * 4 / 3);
    out.append("GET ");
    // The empty test must come first, as front() needs a character; "?ed=5" becomes "/?ed=5".
    if (path.empty() || path.front() != '/') out.push_back('/');
    out.append(path);
    out.append(" HTTP/1.1\r\nHost: ");
    out.append(host);
    out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
    out.append(client_key);
    out.append("\r\nSec-WebSocket-Version: 13\r\n");
    if (!early_data.empty()) {
        out.append("Sec-WebSocket-Protocol: ");
        out.append(base64url(early_data));
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

Result<std::size_t> parse_upgrade_response(std::string_view received, std::string_view accept) {
    const std::size_t end = received.find(head_end);
    if (end == std::string_view::npos) {
        // Applies only while the end is missing: 16384 bytes still wait for more, 16385 fail.
        if (received.size() > max_response_head) return Error::invalid_data("ws: header too large");
        return std::size_t{0};
    }

    const std::string head = utf8_lossy(received.substr(0, end));
    const std::string_view text = head;
    std::size_t line_start = 0;
    std::size_t line_stop = text.find(line_end);
    if (line_stop == std::string_view::npos) line_stop = text.size();
    const std::string_view status_line = text.substr(0, line_stop);
    // The spaces on both sides keep 101 from matching inside a longer number.
    if (status_line.find(" 101 ") == std::string_view::npos) {
        return Error::invalid_data("ws: bad status: " + std::string(status_line));
    }

    // Any one right answer is enough; other headers are none of our business.
    bool accepted = false;
    // line_stop rests on a line break or at the end of the text; the head was cut before its blank
    // line, so the last header ends at text.size().
    while (!accepted && line_stop < text.size()) {
        line_start = line_stop + line_end.size();
        line_stop = text.find(line_end, line_start);
        if (line_stop == std::string_view::npos) line_stop = text.size();
        const std::string_view line = text.substr(line_start, line_stop - line_start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!equals_ascii_nocase(trim(line.substr(0, colon)), "sec-websocket-accept")) continue;
        // expected_accept gives an empty string when hashing fails; without the first test an
        // empty header value would then match.
        accepted = !accept.empty() && trim(line.substr(colon + 1)) == accept;
    }
    if (!accepted) return Error::invalid_data("ws: bad accept key");
    // Counted in the received bytes, not in `head`, whose length utf8_lossy may change: an end
    // found at 129 gives 133, where frame data begins.
    return end + head_end.size();
}

}  // namespace quillon::ws
