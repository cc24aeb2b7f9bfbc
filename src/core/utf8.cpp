/*
 * Checks, repairs, walks and writes UTF-8. sequence_length is the one judge of what is
 * well-formed: validation, repair and stepping all advance by the length it returns and treat 0 as
 * ill-formed. Only the repair goes on after a 0, using maximal_subpart to decide how many bytes
 * one U+FFFD stands for. Both helpers read the byte at `pos` unchecked, so callers test that it
 * lies inside the text first.
 */
#include "core/utf8.h"

namespace quillon {

namespace {

// Length of the well-formed sequence at `pos`, or 0 if ill-formed. Follows Table 3-7
// of the Unicode standard (well-formed UTF-8 byte sequences).
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* cp_out) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char b0 = b(0);
    if (b0 < 0x80) {
        if (cp_out) *cp_out = b0;
        return 1;
    }
    std::size_t len;
    // Limits for the second byte only. After E0 a byte below A0 would be an overlong form, after
    // ED one above 9F a surrogate; after F0 one below 90 is overlong again, and after F4 one above
    // 8F passes U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length is tested before b(1) is read, since the text may end right after the lead byte.
    if (left < 2 || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (left <= i || (b(i) & 0xC0) != 0x80) return 0;
    }
    if (cp_out) {
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. E2 82 AC runs through 0x2 and 0x82 to 0x20AC.
        char32_t cp = b0 & (0x7F >> len);
        for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
        *cp_out = cp;
    }
    return len;
}

// Length of the maximal prefix of an ill-formed sequence at `pos` (at least 1), which is
// replaced by a single U+FFFD.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
    else return 1;
    // Counts the bytes that could still have begun a valid sequence. E2 82 41 gives 2, and the 41
    // is then read afresh; E0 80 gives 1, so the 80 gets a replacement of its own.
    std::size_t i = 1;
    for (; i < len && pos + i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, nullptr);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, nullptr);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += maximal_subpart(bytes, i);
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts the bytes that are not continuation bytes, one for each character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::size_t utf8_boundary_at_or_after(std::string_view bytes, std::size_t pos) {
    while (pos < bytes.size() && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80) ++pos;
    return pos < bytes.size() ? pos : bytes.size();
}

bool utf8_next(std::string_view text, std::size_t& pos, char32_t& out) {
    if (pos >= text.size()) return false;
    // `out` is written only once the whole sequence has passed, so a failure leaves it as it was.
    const std::size_t n = sequence_length(text, pos, &out);
    if (n == 0) return false;
    pos += n;
    return true;
}

// The value is not checked: callers rule out surrogates and anything above U+10FFFF beforehand.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace quillon
