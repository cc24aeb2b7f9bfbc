// The JSON inside a vmess:// link over arbitrary bytes: the input is the object's text,
// sent as a user's list carries it (base64 in the link, the link alone and in a base64
// subscription). A parsed record keeps the invariants every record keeps, and every form
// gives the same record or none. The raw input after "vmess://" is tried too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "server_record_checks.h"
#include "uri/share_link.h"

namespace {

using quillon::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    const std::string link = "vmess://" + quillon::encode_base64(json);
    const std::optional<quillon::ServerConfig> single = quillon::parse_share_link(link);
    if (single) {
        quillon::fuzz::check_record(*single);
        check(single->protocol == "vmess");
    }
    const auto list = quillon::parse_server_list(link);
    check(list.size() == (single ? 1u : 0u));
    if (single) check(list.front() == *single);
    const auto subscription = quillon::parse_server_list(quillon::encode_base64(link + "\n"));
    check(subscription.size() == (single ? 1u : 0u));
    if (single) check(subscription.front() == *single);

    const auto raw = quillon::parse_share_link("vmess://" + std::string(json));
    if (raw) quillon::fuzz::check_record(*raw);
    return 0;
}
