/*
 * Turns percent-encoded and base64 text into bytes and back to base64, and trims, splits and
 * compares text without regard to locale. Both base64 decoding attempts run through one routine
 * that takes the alphabet as a table, and trim and first_words share one white-space matcher.
 * Rejected input yields an empty optional or -1. Functions that return string_view copy nothing,
 * so the caller's text must outlive the result.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/utf8.h"

namespace quillon {

namespace {

using Base64Table = std::array<signed char, 256>;

// Maps each byte to its six-bit value, or -1 for a byte outside the alphabet: 'A' gives 0, 'a' 26,
// '0' 52. The two alphabets differ only in the symbols for 62 and 63.
constexpr Base64Table make_table(char c62, char c63) {
    Base64Table t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 26; ++i) {
        t[static_cast<unsigned char>('A' + i)] = static_cast<signed char>(i);
        t[static_cast<unsigned char>('a' + i)] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<signed char>(52 + i);
    t[static_cast<unsigned char>(c62)] = 62;
    t[static_cast<unsigned char>(c63)] = 63;
    return t;
}

constexpr Base64Table k_standard = make_table('+', '/');
constexpr Base64Table k_url_safe = make_table('-', '_');

// Expects padding to be stripped already, as "=" counts as a foreign symbol here. Empty input
// decodes to an empty string, not to a failure.
std::optional<std::string> decode_base64(std::string_view s, const Base64Table& table) {
    const std::size_t tail = s.size() % 4;
    // A single symbol carries only six bits: never a whole byte.
    if (tail == 1) return std::nullopt;
    const auto sym = [&](std::size_t i) { return static_cast<std::int32_t>(table[static_cast<unsigned char>(s[i])]); };
    // Every four symbols give three bytes, and a tail of two or three gives one or two more: 6
    // symbols make 3 + 1 = 4 bytes.
    std::string out(s.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
    char* o = out.data();
    const std::size_t whole = s.size() - tail;
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::int32_t a = sym(i), b = sym(i + 1), c = sym(i + 2), d = sym(i + 3);
        // A foreign symbol is -1, whose sign bit survives the OR, so one test covers all four.
        if ((a | b | c | d) < 0) return std::nullopt;
        // Four six-bit values form 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, or
        // "Man".
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    // Non-zero leftover bits mean the text was not produced by an encoder (or was cut).
    if (tail == 2) {
        const std::int32_t a = sym(whole), b = sym(whole + 1);
        // Two symbols hold 12 bits, of which the low 4 are left over: "TQ" (19, 16) gives 77, or
        // "M", while "TR" (19, 17) is rejected.
        if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
        *o = static_cast<char>(a << 2 | b >> 4);
    } else if (tail == 3) {
        const std::int32_t a = sym(whole), b = sym(whole + 1), c = sym(whole + 2);
        // Three symbols hold 18 bits for two bytes, so the low 2 must be zero: "TWE" gives "Ma",
        // "TWF" is rejected.
        if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
    }
    return out;
}

// Byte length of the White_Space character starting at s[i], or 0.
std::size_t space_len_at(std::string_view s, std::size_t i) {
    // Reads without a bounds check, so i must be below s.size() and the tests on `left` have to
    // come before b(1) and b(2).
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    // The two-byte characters are settled above, since one may end the text; all that remain need
    // three bytes.
    if (left < 3) return 0;
    if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    if (c == 0xE2 && b(1) == 0x80) {
        const unsigned char t = b(2);
        // These are U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B (last
        // byte 0x8B) does not match.
        return ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) ? 3 : 0;
    }
    if (c == 0xE2) return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    return 0;
}

// Byte length of the White_Space character ending just before s[end], or 0. Every such
// character starts with a lead byte, so matching the suffix cannot split a sequence.
std::size_t space_len_before(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        // Cutting the view at `end` hides later bytes, and the length must equal n, so the match
        // stops exactly at `end`. For a trailing C2 A0, n = 1 sees only A0 and fails, then n = 2
        // matches.
        if (space_len_at(s.substr(0, end), end - n) == n) return n;
    }
    return 0;
}

}  // namespace

std::string percent_decode(std::string_view in) {
    std::string bytes;
    bytes.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // True only when two characters follow the "%": "%41" leaves 3 and is tried, "%4" leaves 2
        // and is copied as it stands.
        if (c == '%' && in.size() - i > 2) {
            const int hi = hex_digit_value(in[i + 1]);
            const int lo = hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The byte is stored directly, so "%2B" gives 2 * 16 + 11 = 43, a real "+", and
                // does not become a space.
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c == '+' ? ' ' : c);
    }
    // Checked only after all decoding, because one character may span several escapes, as in
    // "%C3%A9".
    if (is_valid_utf8(bytes)) return bytes;
    return utf8_lossy(bytes);
}

std::string encode_base64(std::string_view bytes, bool url_safe, bool pad) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Old bits run off the top of the unsigned accumulator harmlessly, as at most the lowest
        // 12 are still waiting to be written.
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    // Left-over bits are filled with zeros on the right, as decode_base64 demands. For "M" (0x4D),
    // 19 is written first and the last 2 bits become 16, giving "TQ"; padding then adds (4 - 2) %
    // 4 = 2 signs.
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    if (pad) out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

std::optional<std::string> decode_base64_lenient(std::string_view in) {
    std::string_view s = trim(in);
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    // The whole text must fit one alphabet, so a mix of "+" and "_" fails both attempts.
    if (auto out = decode_base64(s, k_standard)) return out;
    return decode_base64(s, k_url_safe);
}

std::optional<std::string> decode_base64_utf8(std::string_view in) {
    auto out = decode_base64_lenient(in);
    if (out && !is_valid_utf8(*out)) return std::nullopt;
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = space_len_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    // The end is searched only in what the first pass left, so text that is all white space yields
    // an empty view.
    const std::string_view rest = s.substr(begin);
    std::size_t end = rest.size();
    while (end > 0) {
        const std::size_t n = space_len_before(rest, end);
        if (n == 0) break;
        end -= n;
    }
    return rest.substr(0, end);
}

std::string_view without_utf8_bom(std::string_view s) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (s.starts_with(bom)) s.remove_prefix(bom.size());
    return s;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // Without this test an empty string would pass as port 0. The text "0" itself is accepted.
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Stopping past the range keeps a long run of digits from overflowing.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal takes no end for b and would read past a shorter
    // one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> first_words(std::string_view text, std::size_t count) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size() && words.size() < count) {
        if (const std::size_t n = space_len_at(text, i)) {
            i += n;
            continue;
        }
        // The byte here is not white space, so a word is never empty. Fewer than `count` words
        // come back when the text runs out.
        const std::size_t start = i;
        while (i < text.size() && space_len_at(text, i) == 0) ++i;
        words.push_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace quillon
