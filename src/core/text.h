#pragma once
// The decoders shared by the share-link and subscription parsers, and base64 encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// "%XX" (either case) decodes to its byte, "+" to a space; a "%" without two hex digits
// after it passes through. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view in);

// Trims white space and trailing "=", then decodes with the standard alphabet, falling
// back to the URL-safe one. Rejects foreign characters, a lone last symbol and non-zero
// leftover bits. Gives raw bytes.
std::optional<std::string> decode_base64_lenient(std::string_view in);

// decode_base64_lenient, accepted only when the bytes are well-formed UTF-8.
std::optional<std::string> decode_base64_utf8(std::string_view in);

// The standard alphabet, or the URL-safe one; "=" padding only when asked for.
std::string encode_base64(std::string_view bytes, bool url_safe = false, bool pad = false);

// Trims Unicode White_Space (ASCII space, tab, CR, LF, VT, FF, and U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
// Text pasted from web pages and chat apps carries no-break spaces around links.
// Ill-formed UTF-8 is never trimmed.
std::string_view trim(std::string_view s);

// The text without a UTF-8 byte-order mark at its start (what Windows editors write there).
std::string_view without_utf8_bom(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// A complete run of decimal digits in 0-65535 (leading zeros allowed), or nothing.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letters are compared without their case; every other byte must match.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The first `count` words of the text, separated by runs of the white space `trim` removes.
std::vector<std::string_view> first_words(std::string_view text, std::size_t count);

}  // namespace quillon
