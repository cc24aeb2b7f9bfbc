/*
 * Converts between UTF-8 and UTF-16 one code point at a time. On the way to UTF-16 the text is
 * first made well-formed, so that the decoding loop can run to its end. On the way back next_unit
 * joins surrogate pairs and hands on unpaired ones, which the lossy function replaces and the
 * strict one refuses.
 */
#include "core/utf16.h"

#include "core/utf8.h"

namespace quillon {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the code point at `pos` and advances; an unpaired surrogate is returned as itself.
char32_t next_unit(std::u16string_view text, std::size_t& pos) {
    const char16_t u = text[pos++];
    if (is_high(u) && pos < text.size() && is_low(text[pos])) {
        const char16_t low = text[pos++];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
    }
    return u;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    // utf8_next stops at the first ill-formed byte, so without this repair everything after it
    // would be lost.
    const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    std::u16string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (utf8_next(valid, pos, cp)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_unit(text, pos);
        // Only an unpaired surrogate can show up here: a joined pair is at least 0x10000.
        utf8_append(out, is_surrogate(cp) ? k_replacement : cp);
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_unit(text, pos);
        if (is_surrogate(cp)) return std::nullopt;
        utf8_append(out, cp);
    }
    return out;
}

std::size_t utf16_length(std::string_view text) { return utf8_to_utf16(text).size(); }

}  // namespace quillon
