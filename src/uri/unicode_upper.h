#pragma once
// Full Unicode upper-casing, free of language and context rules, so that a display
// name reads the same on every machine whatever its locale.

#include <string>
#include <string_view>

namespace quillon {

// Upper-cases UTF-8 text with Unicode's full case mapping: the unconditional special
// cases first (U+00DF to "SS", U+FB01 to "FI"), otherwise the simple mapping. Bytes
// that are not well-formed UTF-8 are copied unchanged.
std::string to_upper_full(std::string_view utf8);

}  // namespace quillon
