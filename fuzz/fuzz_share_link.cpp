// One share link of any scheme over arbitrary bytes. Besides not crashing, a parsed record
// must keep the invariants the dialer and the page rely on, and a list of one link must be
// that link: the line alone, the line between a comment and a CRLF, and the base64 form a
// subscription serves must all give exactly the one record (or none, when the link is
// refused).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "server_record_checks.h"
#include "uri/share_link.h"

namespace {

using quillon::ServerConfig;
using quillon::fuzz::check;
using quillon::fuzz::has;

void check_same(const std::vector<ServerConfig>& list, const std::optional<ServerConfig>& single) {
    check(list.size() == (single ? 1u : 0u));
    if (single) check(list.front() == *single);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    const auto single = quillon::parse_share_link(link);
    if (single) quillon::fuzz::check_record(*single);

    // A list splits at line feeds; a link that holds one is not one line.
    if (has(link, "\n")) return 0;
    // Only a text holding a scheme separator is read as links, not as base64.
    if (!has(link, "://")) {
        check(!single);
        return 0;
    }
    check_same(quillon::parse_server_list(link), single);

    std::string wrapped = "# one link\r\n";
    wrapped.append(link).append("\r\n");
    check_same(quillon::parse_server_list(wrapped), single);

    // A subscription is the base64 of its list; the list must be UTF-8 to be decoded.
    if (quillon::is_valid_utf8(link)) check_same(quillon::parse_server_list(quillon::encode_base64(link)), single);
    return 0;
}
