// Share-link and server-list parsing over arbitrary bytes: besides not crashing, every
// record must keep the invariants the dialer and the page rely on, and a single link
// line must read the same through both entry points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "server_record_checks.h"
#include "uri/share_link.h"

using quillon::fuzz::check;
using quillon::fuzz::check_record;
using quillon::fuzz::has;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto servers = quillon::parse_server_list(text);
    for (const auto& s : servers) check_record(s);

    const auto single = quillon::parse_share_link(text);
    if (single) check_record(*single);

    // One line that is not a comment goes straight to the link parser.
    const std::string_view line = quillon::trim(text);
    if (!has(text, "\n") && has(line, "://") && !line.starts_with("#") && !line.starts_with("//")) {
        check(servers.size() == (single ? 1u : 0u));
        if (single) check(servers.front() == *single);
    }
    return 0;
}
