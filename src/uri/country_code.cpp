/*
 * Finds a two-letter code in a display name by two scans. The first looks for two regional
 * indicator symbols in a row; only if it finds none does the second search the upper-cased text
 * for two ASCII letters standing alone.
 */
#include "uri/country_code.h"

#include "core/utf8.h"
#include "uri/unicode_upper.h"

namespace quillon {

namespace {

constexpr char32_t k_indicator_a = 0x1F1E6;
constexpr char32_t k_indicator_z = 0x1F1FF;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

std::string flag_code(std::string_view name) {
    bool prev_is_indicator = false;
    char32_t prev = 0;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp;
        if (!utf8_next(name, pos, cp)) {
            // A broken byte sits between the two halves of what might have been a flag.
            prev_is_indicator = false;
            ++pos;
            continue;
        }
        const bool is_indicator = cp >= k_indicator_a && cp <= k_indicator_z;
        if (is_indicator && prev_is_indicator) {
            // Each symbol's distance from the first one is its letter: 0x1F1E9 then 0x1F1EA are 3
            // and 4, so "DE".
            return {static_cast<char>('A' + (prev - k_indicator_a)),
                    static_cast<char>('A' + (cp - k_indicator_a))};
        }
        prev_is_indicator = is_indicator;
        prev = cp;
    }
    return {};
}

}  // namespace

std::string derive_country_code(std::string_view name) {
    if (std::string flag = flag_code(name); !flag.empty()) return flag;
    const std::string upper = to_upper_full(name);
    const std::size_t n = upper.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!is_ascii_letter(upper[i]) || !is_ascii_letter(upper[i + 1])) continue;
        // Bytes of non-ASCII characters count as word boundaries here, as do spaces and
        // punctuation.
        if (i > 0 && is_ascii_alnum(upper[i - 1])) continue;
        if (i + 2 < n && is_ascii_alnum(upper[i + 2])) continue;
        return upper.substr(i, 2);
    }
    return {};
}

}  // namespace quillon
