// The JSON inside a vmess:// link over arbitrary bytes: the input is the object's text,
// sent as a user's list carries it (base64 in the link, the link alone and in a base64
// subscription). A parsed record keeps the invariants every record keeps, and every form
// gives the same record or none. The raw input after "vmess://" is tried too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server_record_checks.h"
#include "uri/share_link.h"

namespace {

using quillon::fuzz::check;

std::string encode_base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    const std::string link = "vmess://" + encode_base64(json);
    const std::optional<quillon::ServerConfig> single = quillon::parse_share_link(link);
    if (single) {
        quillon::fuzz::check_record(*single);
        check(single->protocol == "vmess");
    }
    const auto list = quillon::parse_server_list(link);
    check(list.size() == (single ? 1u : 0u));
    if (single) check(list.front() == *single);
    const auto subscription = quillon::parse_server_list(encode_base64(link + "\n"));
    check(subscription.size() == (single ? 1u : 0u));
    if (single) check(subscription.front() == *single);

    const auto raw = quillon::parse_share_link("vmess://" + std::string(json));
    if (raw) quillon::fuzz::check_record(*raw);
    return 0;
}
