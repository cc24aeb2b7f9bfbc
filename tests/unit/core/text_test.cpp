#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {
namespace {

struct PercentCase {
    std::string_view in;
    std::string_view out;
};

TEST(PercentDecode, Table) {
    const PercentCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},                       // hex digits in either case
        {"a+b", "a b"},
        {"%2B", "+"},                           // an encoded plus stays a plus
        {"%", "%"},
        {"%4", "%4"},                           // fewer than two bytes follow
        {std::string_view("%41").substr(0, 2), "%4"},  // nothing is read past the end
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"%%41", "%A"},                         // the walk moves on by one after a bad "%"
        {"%2541", "%41"},                       // decoded once, not twice
        {"%F0%9F%87%A9%F0%9F%87%AA x", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA x"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},                // invalid UTF-8 becomes U+FFFD
        {"a%C3", "a\xEF\xBF\xBD"},              // truncated sequence
        {"%E2%82%41", "\xEF\xBF\xBD" "A"},      // one U+FFFD for the maximal ill-formed prefix
        {std::string_view("a%00b", 5), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.in), c.out) << "input: " << c.in;
    }
}

struct Base64Case {
    std::string_view in;
    std::optional<std::string_view> out;  // nothing: rejected
};

TEST(DecodeBase64Lenient, Table) {
    const Base64Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"====", ""},
        {"aGk=", "hi"},
        {"aGk", "hi"},                          // padding is optional
        {"aGk==", "hi"},                        // surplus padding is only trailing "="
        {" \t aGk= \r\n", "hi"},                // outer white space
        {"aGVsbG8gd29ybGQ", "hello world"},
        {"+/8=", "\xFB\xFF"},                   // standard alphabet
        {"-_8=", "\xFB\xFF"},                   // URL-safe alphabet
        {"-_8", "\xFB\xFF"},
        {"+_8", std::nullopt},                  // the two alphabets mixed
        {"aG k=", std::nullopt},                // inner white space
        {"aGVs\nbG8=", std::nullopt},           // inner line break
        {"a", std::nullopt},                    // a lone symbol in the last group
        {"aGVsb", std::nullopt},
        {"aGl=", std::nullopt},                 // leftover bits not zero
        {"aH==", std::nullopt},
        {"aGk=aGk=", std::nullopt},             // inner padding
        {"aG!k", std::nullopt},
        {std::string_view("aG\0k", 4), std::nullopt},
        {"\xC2\xA0" "aGk=" "\xE3\x80\x80", "hi"},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64_lenient(c.in), c.out) << "input: " << c.in;
    }
}

TEST(DecodeBase64Utf8, RequiresWellFormedText) {
    const Base64Case cases[] = {
        {"w6k", "\xC3\xA9"},
        {"/w", std::nullopt},                   // 0xFF
        {"7aCA", std::nullopt},                 // an encoded surrogate, ED A0 80
        {"!!", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64_utf8(c.in), c.out) << "input: " << c.in;
    }
}

TEST(Trim, Table) {
    const PercentCase cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xC2\x85", "x"},                        // U+00A0, U+0085
        {"\xE3\x80\x80x\xE2\x80\xAF", "x"},                // U+3000, U+202F
        {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},                // U+1680, U+205F
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // a BOM is not white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // nor is U+200B
        {"\x1Cx\x1F", "\x1Cx\x1F"},                        // nor are the ASCII separators
        {"x\xA0", "x\xA0"},                                // a stray continuation byte stays
        {"\xC2x\xC2", "\xC2x\xC2"},
        {"\xE2\x80 x", "\xE2\x80 x"},                       // a truncated sequence stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << "input: " << c.in;
    }
}

TEST(FirstWords, Table) {
    const struct {
        std::string_view text;
        std::size_t count;
        std::vector<std::string_view> words;
    } cases[] = {
        {"CONNECT host:443 HTTP/1.1", 2, {"CONNECT", "host:443"}},
        {"  GET\t /x  ", 3, {"GET", "/x"}},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", 3, {"a", "b", "c"}},  // U+00A0, U+3000 separate words
        {"a\xE2\x80\x8B" "b", 2, {"a\xE2\x80\x8B" "b"}},       // U+200B does not
        {"", 2, {}},
        {"one two", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_words(c.text, c.count), c.words) << c.text;
    }
}

}  // namespace
}  // namespace quillon
