#pragma once
// UTF-8 helpers shared by the parsers, the log and the settings file.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Converts bytes to text, replacing each maximal ill-formed subsequence with U+FFFD
// (the substitution practice recommended by the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Byte offset of the first character boundary at or after `pos` (bytes.size() at most):
// `pos` is moved forward past continuation bytes.
std::size_t utf8_boundary_at_or_after(std::string_view bytes, std::size_t pos);

// Decodes one code point starting at `pos`; on success stores it and advances `pos`.
// Returns false on ill-formed input (pos is left unchanged).
bool utf8_next(std::string_view text, std::size_t& pos, char32_t& out);

// Appends the UTF-8 encoding of a scalar value.
void utf8_append(std::string& out, char32_t cp);

}  // namespace quillon
