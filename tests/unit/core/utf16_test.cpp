/*
 * Runs strings through the strict and the lossy UTF-16 to UTF-8 conversion and back, then feeds
 * ill-formed UTF-8 the other way.
 */
#include "core/utf16.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(Utf16, ConvertsBothWaysAndMarksUnpairedSurrogates) {
    const struct {
        std::u16string wide;
        std::optional<std::string> strict;
        std::string lossy;
    } cases[] = {
        {u"127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:8080"},
        {u"\u00E9\u20AC\U0001F1E9", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xA9", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xA9"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        // A high surrogate at the end, a low one alone, two highs in a row.
        {u"x\xD83D", std::nullopt, "x\xEF\xBF\xBD"},
        {u"\xDC00y", std::nullopt, "\xEF\xBF\xBDy"},
        {u"\xD83D\xD83D\xDE00", std::nullopt, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {u"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(c.wide), c.strict) << c.lossy;
        EXPECT_EQ(utf16_to_utf8_lossy(c.wide), c.lossy);
        // Only rows the strict conversion accepts can round-trip: in u"\xD83D\xD83D\xDE00" the
        // first unit becomes U+FFFD, while the other two pair up as U+1F600.
        if (c.strict) {
            EXPECT_EQ(utf8_to_utf16(*c.strict), c.wide) << c.lossy;
        }
    }
}

TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters) {
    // The literal is split because a hex escape takes every hex digit after it, and b is one.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf8_to_utf16("\xE2\x82"), u"\uFFFD");
    EXPECT_EQ(utf16_length("\xE2\x82"), 1u);
    EXPECT_EQ(utf16_length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);  // a surrogate pair counts two
}

}  // namespace
}  // namespace quillon
