#pragma once
// The page's JSON actions ("/api/" + name) and its log line ("/api/log"). Every reply is
// compact JSON sent with "200 OK"; failures are {"error":...,"ok":false}.

#include <string>
#include <string_view>

#include "webapi/webapi.h"

namespace quillon {

// A log line is cut to this many characters of the page's text.
inline constexpr std::size_t k_page_log_limit = 400;

// Runs the named action with the request body and returns the reply's JSON text. A body
// that is not one JSON object counts as an empty object.
std::string run_action(ApiContext& context, std::string_view name, std::string_view body);

// Writes "[ui] " and the body's trimmed text, cut to its first 400 characters, to the log.
void log_page_line(std::string_view body);

}  // namespace quillon
