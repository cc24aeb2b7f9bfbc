#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The country a display name points at, as two upper-case ASCII letters, or empty.
// A flag emoji wins; otherwise the first two-letter word of the upper-cased name
// ("us-west 3" gives "US", "USA 1" gives nothing).
std::string derive_country_code(std::string_view name);

}  // namespace quillon
