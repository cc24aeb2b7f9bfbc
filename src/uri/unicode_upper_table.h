#pragma once
// Tables behind to_upper_full, generated from Unicode's case data by
// tools/gen_unicode_upper.py into unicode_upper_table.cpp.

#include <cstdint>
#include <span>

namespace quillon::unicode_upper {

// `count` code points first, first + stride, ... each map to themselves plus `delta`.
// Code points a run skips inside its span have no mapping.
struct UpperRange {
    char32_t first;
    std::uint8_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

// A code point whose upper case is several code points (U+00DF -> "SS").
struct UpperSpecial {
    char32_t code_point;
    char32_t upper[3];  // 0-padded
};

// Both sorted by their first field, disjoint from each other.
std::span<const UpperRange> ranges();
std::span<const UpperSpecial> specials();

}  // namespace quillon::unicode_upper
