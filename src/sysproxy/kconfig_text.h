#pragma once
// Reading and editing one entry of a KDE configuration file (the INI dialect of KConfig:
// "[Group]" headers, "Key=Value" lines, "#" comments) as text. Values are taken and given
// raw, escapes and all, so a value read and written back is byte for byte what it was, and
// everything else in the file (other groups, comments, localised keys, order) stays as it
// is. A group may appear more than once; as KConfig does, the last occurrence of a key wins.

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The raw value of `key` in `group`, or nothing when the key is absent.
std::optional<std::string> kconfig_entry(std::string_view text, std::string_view group, std::string_view key);

// `text` with `key` in `group` set to `value` (the last occurrence is rewritten in place; a
// new key goes after the group's last entry; a missing group is added at the end), or, for
// no value, with every occurrence of the key removed.
std::string kconfig_with_entry(std::string_view text, std::string_view group, std::string_view key,
                               const std::optional<std::string>& value);

}  // namespace quillon
