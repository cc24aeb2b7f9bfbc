#include "uri/country_code.h"

#include <gtest/gtest.h>

#include <string_view>

#include "uri/unicode_upper.h"

namespace quillon {
namespace {

struct TextCase {
    std::string_view in;
    std::string_view out;
};

TEST(DeriveCountryCode, Table) {
    const TextCase cases[] = {
        {"", ""},
        // Flags: the first pair of regional indicators, wherever it is.
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt", "DE"},
        {"Frankfurt \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "DE"},
        {"us \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "DE"},                       // a flag beats a word
        {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7", "US"},
        {"\xF0\x9F\x87\xA6\xF0\x9F\x87\xA7\xF0\x9F\x87\xA8", "AB"},          // odd run: first pair
        {"\xF0\x9F\x87\xBF\xF0\x9F\x87\xA6", "ZA"},                          // both ends of the range
        {"\xF0\x9F\x87\xBA uk", "UK"},                                       // a lone indicator
        {"\xF0\x9F\x87\xBA\xFF\xF0\x9F\x87\xB8", ""},                        // broken between the halves
        // Two-letter words of the upper-cased name.
        {"us-west 3", "US"},
        {"USA 1", ""},
        {"USA 1 de", "DE"},
        {"de", "DE"},
        {"Germany", ""},
        {"jp1", ""},
        {"1jp", ""},
        {"x.jp", "JP"},
        {"a b", ""},
        {"\xC3\xA9us", "US"},                  // a non-ASCII byte does not join a word
        {"\xC3\x9F", "SS"},                    // U+00DF
        {"stra\xC3\x9F" "e", ""},              // "STRASSE"
        {"\xEF\xAC\x81", "FI"},                // U+FB01
        {"\xEF\xAC\x85 1", "ST"},              // U+FB05
        {"\xC4\xB1s", "IS"},                   // U+0131 dotless i
        {"\xC5\xBF" "e", "SE"},                // U+017F long s
        {"\xE2\x84\xAA" "e", ""},              // U+212A Kelvin sign stays itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_country_code(c.in), c.out) << "name: " << c.in;
    }
}

TEST(ToUpperFull, Table) {
    const TextCase cases[] = {
        {"", ""},
        {"abc xyz 09 {}", "ABC XYZ 09 {}"},
        {"stra\xC3\x9F" "e", "STRASSE"},
        {"\xEF\xAC\x83", "FFI"},                                      // U+FB03
        {"\xC5\x89", "\xCA\xBC" "N"},                                 // U+0149 -> U+02BC N
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},                     // U+0390, three code points
        {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},                         // U+1FB3, unconditional
        {"\xC7\x85", "\xC7\x84"},                                     // titlecase U+01C5 -> U+01C4
        {"\xC3\xBF", "\xC5\xB8"},                                     // U+00FF -> U+0178
        {"\xC4\x81\xC4\x82\xC4\x83", "\xC4\x80\xC4\x82\xC4\x82"},     // alternating pairs
        {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},                     // final sigma, no context
        {"i", "I"},                                                   // no language rules
        {"\xC9\x90", "\xE2\xB1\xAF"},                                 // U+0250 -> U+2C6F
        {"\xE1\x83\x90", "\xE1\xB2\x90"},                             // Georgian U+10D0 -> U+1C90
        {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},                             // Cherokee U+AB70 -> U+13A0
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                     // U+10428 -> U+10400
        {"\xF0\x9E\xA4\xA2", "\xF0\x9E\xA4\x80"},                     // U+1E922 -> U+1E900
        {"\xC3\x89\xE4\xB8\xAD\xF0\x9F\x87\xA9", "\xC3\x89\xE4\xB8\xAD\xF0\x9F\x87\xA9"},  // unchanged
        {"a\xFF" "b\xC3", "A\xFF" "B\xC3"},                           // ill-formed bytes kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper_full(c.in), c.out) << "text: " << c.in;
    }
}

}  // namespace
}  // namespace quillon
