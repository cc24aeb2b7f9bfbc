/*
 * Checks UTF-8 validation and replacement against a table of good and bad byte strings, then
 * encodes single code points and decodes them again.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
    const struct {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xA9", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xA9"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", false, "\xEF\xBF\xBD"},  // truncated: one replacement for the subpart
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        {std::string("\0", 1), true, std::string("\0", 1)},
    };
    // Replacements count ill-formed subparts: after ED only 80 to 9F may follow, so ED A0 80 gives
    // three, while E2 82 is a good start cut short and gives one.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
    // These code points take one, one, two, three, four and four bytes, up to the highest one.
    for (const char32_t cp : {U'\0', U'A', U'\u00DF', U'\u20AC', U'\U0001F1E9', U'\U0010FFFF'}) {
        std::string s;
        utf8_append(s, cp);
        std::size_t pos = 0;
        char32_t back = 0;
        ASSERT_TRUE(utf8_next(s, pos, back));
        EXPECT_EQ(back, cp);
        EXPECT_EQ(pos, s.size());
        EXPECT_EQ(utf8_length(s), 1u);
    }
}

}  // namespace
}  // namespace quillon
