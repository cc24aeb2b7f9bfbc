/*
 * Turns a credential into a 16-byte user id, writes the request header around such an id, and
 * steps through the response header. The response parser keeps its stage and the add-on bytes
 * still due between calls, so a header split over several reads resumes where it stopped.
 * Malformed input comes back as an error value.
 */
#include "proto/vless_codec.h"

#include <string>

#include "core/text.h"

namespace quillon {
namespace {

int url_safe_base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Exactly 16 bytes are 22 symbols, the last one carrying 2 bits and 4 zero bits.
bool decode_user_id_base64(std::string_view text, VlessUserId& out) {
    if (text.size() != 22) return false;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
        int v = url_safe_base64_value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // A byte leaves once eight bits are held: two symbols bring 12 bits, the top 8 go out
            // and 4 stay in acc for the next symbol.
            out[n++] = static_cast<std::uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // 22 symbols hold 132 bits, 4 more than the id needs. Refusing non-zero leftovers gives each
    // id a single base64 spelling.
    return n == 16 && acc == 0;
}

}  // namespace

Result<VlessUserId> parse_vless_user_id(std::string_view credential) {
    std::string_view trimmed = trim(credential);
    std::string hex;
    for (char c : trimmed) {
        // Dashes are dropped only from the hex copy; in base64 '-' is a symbol worth 62, so that
        // form is decoded from trimmed.
        if (c == '-') continue;
        hex.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    VlessUserId id{};
    // A 22-symbol base64 id can never reach 32 characters, so the length alone picks the form, and
    // a bad digit here is final.
    if (hex.size() == 32) {
        for (std::size_t i = 0; i < 16; ++i) {
            int hi = hex_digit_value(hex[2 * i]);
            int lo = hex_digit_value(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return Error::invalid_data("bad vless uuid hex");
            id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        return id;
    }
    if (!decode_user_id_base64(trimmed, id)) return Error::invalid_data("bad vless uuid");
    return id;
}

Result<std::vector<std::uint8_t>> build_vless_request(const VlessUserId& user_id,
                                                      const TargetAddress& target) {
    std::vector<std::uint8_t> out;
    out.reserve(22 + 1 + target.host.size());
    out.push_back(0x00);
    out.insert(out.end(), user_id.begin(), user_id.end());
    out.push_back(0x00);
    out.push_back(0x01);
    append_port(out, target.port);
    if (Status s = append_address(out, target, k_vless_address_types); !s) return s.take_error();
    return out;
}

Result<std::size_t> VlessResponseParser::feed(std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    // Stopping at done leaves the payload uncounted: for 00 02 aa bb 48 the result is 4, and 48
    // belongs to the destination's data.
    while (stage_ != Stage::done && used < data.size()) {
        std::uint8_t b = data[used];
        switch (stage_) {
        case Stage::version:
            if (b != 0) return Error::invalid_data("vless: version " + std::to_string(b));
            ++used;
            stage_ = Stage::addons_length;
            break;
        case Stage::addons_length:
            ++used;
            addons_left_ = b;
            stage_ = addons_left_ == 0 ? Stage::done : Stage::addons;
            break;
        case Stage::addons: {
            std::size_t take = std::min(addons_left_, data.size() - used);
            used += take;
            addons_left_ -= take;
            if (addons_left_ == 0) stage_ = Stage::done;
            break;
        }
        case Stage::done:
            break;
        }
    }
    return used;
}

}  // namespace quillon
