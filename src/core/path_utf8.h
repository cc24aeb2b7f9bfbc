#pragma once
// Paths to and from UTF-8 text. A narrow std::string goes through the ANSI code page on
// Windows, which mangles (or, for .string(), throws on) anything outside it; the u8 forms
// convert exactly on every platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quillon
