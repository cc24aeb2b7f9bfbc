#pragma once
// UTF-16 for the Windows interfaces, which take and give wide text. Pure and portable, so the
// conversions are tested on every platform.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// How many UTF-16 units utf8_to_utf16 makes of the text.
std::size_t utf16_length(std::string_view text);

// Valid UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace quillon
