/*
 * Upper-cases UTF-8 text in one pass: ASCII bytes are converted directly, other characters are
 * decoded and mapped through two sorted tables, and malformed bytes are copied. The table of
 * multi-character results is searched first, the table of runs only when it has no entry.
 */
#include "uri/unicode_upper.h"

#include <algorithm>

#include "core/utf8.h"
#include "uri/unicode_upper_table.h"

namespace quillon {

namespace {

void append_upper(std::string& out, char32_t cp) {
    const auto specials = unicode_upper::specials();
    const auto special = std::lower_bound(
        specials.begin(), specials.end(), cp,
        [](const unicode_upper::UpperSpecial& s, char32_t c) { return s.code_point < c; });
    if (special != specials.end() && special->code_point == cp) {
        for (const char32_t u : special->upper) {
            // Unused slots hold 0: U+00DF appends S and S and skips the third.
            if (u != 0) utf8_append(out, u);
        }
        return;
    }
    const auto ranges = unicode_upper::ranges();
    // This finds the first run starting after cp, so the one before it is the candidate. With
    // first 0x100, stride 2 and count 3, 0x104 is mapped but 0x101 and 0x106 stay unchanged.
    auto range = std::upper_bound(
        ranges.begin(), ranges.end(), cp,
        [](char32_t c, const unicode_upper::UpperRange& r) { return c < r.first; });
    if (range != ranges.begin()) {
        --range;
        const char32_t offset = cp - range->first;
        if (offset % range->stride == 0 && offset / range->stride < range->count) {
            cp = static_cast<char32_t>(static_cast<std::int64_t>(cp) + range->delta);
        }
    }
    utf8_append(out, cp);
}

}  // namespace

std::string to_upper_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char c = utf8[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            ++pos;
            continue;
        }
        char32_t cp;
        if (utf8_next(utf8, pos, cp)) {
            append_upper(out, cp);
        } else {
            out.push_back(c);
            ++pos;
        }
    }
    return out;
}

}  // namespace quillon
