#pragma once
// Share links (vless://, vmess://, trojan://, ss://) and the server lists that carry them.
// Parsing is silent: whatever cannot be read is skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uri/server_config.h"

namespace quillon {

// One link; surrounding white space is ignored. Nothing when the link is not acceptable.
std::optional<ServerConfig> parse_share_link(std::string_view line);

// A text of links, one per line, or the base64 encoding of such a text (as a whole, or
// line by line). Records come in link order; duplicates are kept.
std::vector<ServerConfig> parse_server_list(std::string_view text);

// protocol|address|port|name: what identifies a server across list refreshes.
std::string server_key(const ServerConfig& server);

}  // namespace quillon
