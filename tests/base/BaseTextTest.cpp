// SPDX-License-Identifier: GPL-3.0-or-later
// The month abbreviations, decimal fields and the UTF-8/UTF-16 codec that every reader of dates and
// text in the program shares.
#include "base/DateText.h"
#include "base/Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DateText, MonthAbbreviationsWithAndWithoutCase) {
    struct Case {
        const char* name;
        int exact;
        int ignoringCase;
    };
    const Case cases[] = {
        {"Jan", 1, 1},   {"Dec", 12, 12}, {"jan", 0, 1}, {"DEC", 0, 12},      {"Sept", 0, 0}, {"Ja", 0, 0},
        {"", 0, 0},      {"Jun", 6, 6},   {"jUL", 0, 7}, {"Mai", 0, 0},       {"Feb", 2, 2},  {"Mar", 3, 3},
        {"Apr", 4, 4},   {"May", 5, 5},   {"Jul", 7, 7}, {"Aug", 8, 8},       {"Sep", 9, 9},  {"Oct", 10, 10},
        {"Nov", 11, 11}, {"Jum", 0, 0},   {"Ma ", 0, 0}, {"\xc3\xa9t", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MonthFromAbbreviation(c.name), c.exact) << c.name;
        EXPECT_EQ(MonthFromAbbreviation(c.name, true), c.ignoringCase) << c.name;
    }
}

TEST(DateText, DecimalFieldsOfAGivenWidth) {
    int value = -1;
    EXPECT_TRUE(ParseDecimal("2013", 4, 4, value));
    EXPECT_EQ(value, 2013);
    EXPECT_TRUE(ParseDecimal("7", 1, 2, value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(ParseDecimal("07", 1, 2, value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(ParseDecimal("123", 1, 2, value));
    EXPECT_FALSE(ParseDecimal("", 1, 2, value));
    EXPECT_FALSE(ParseDecimal("1a", 1, 2, value));
    EXPECT_FALSE(ParseDecimal("+1", 1, 2, value));
    EXPECT_FALSE(ParseDecimal(" 1", 1, 2, value));
}

TEST(Utf, RoundTripsEveryPlaneAndReplacesLoneSurrogates) {
    const std::u16string text = u"a\u00e9\u20ac\U0001F600z";
    EXPECT_EQ(Utf16ToUtf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD83D') + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDE00')), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("a\xC0\xAF"
                          "b"),
              u"a\uFFFD\uFFFDb");
    EXPECT_TRUE(IsValidUtf8(Utf16ToUtf8(text)));
}

TEST(Utf, AppendingStopsAtTheLimit) {
    std::u16string out;
    AppendUtf8AsUtf16(std::string(1000, 'x'), out, 10);
    EXPECT_EQ(out.size(), 10u);
}

// The validator checks the bytes without decoding them; it must take exactly the sequences the decoder
// takes: every string of one to three bytes, and four-byte strings around each lead byte's limits,
// alone and behind eight ASCII bytes (the word-at-a-time step).
TEST(Utf, ValidatorAndDecoderAgreeOnEveryShortSequence) {
    const auto reference = [](std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = 0;
            const std::size_t len = DecodeUtf8At(s, i, c);
            if (len == 0) {
                return false;
            }
            i += len;
        }
        return true;
    };
    const auto check = [&](const std::string& s) {
        ASSERT_EQ(IsValidUtf8(s), reference(s)) << testing::PrintToString(s);
        const std::string behind = "abcdefgh" + s;
        ASSERT_EQ(IsValidUtf8(behind), reference(behind)) << testing::PrintToString(behind);
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            check({static_cast<char>(a), static_cast<char>(b)});
            if (a >= 0xE0 && a <= 0xEF) {
                for (int c = 0; c < 256; ++c) {
                    check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                }
            }
        }
    }
    const int seconds[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int a = 0xF0; a <= 0xF8; ++a) {
        for (const int b : seconds) {
            for (const int c : {0x41, 0x80, 0xBF, 0xC0}) {
                for (const int d : {0x41, 0x80, 0xBF, 0xC0}) {
                    check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
                }
            }
        }
    }
}

// Converting to UTF-16 gives the decoder's code points, ill-formed bytes each one U+FFFD, ASCII runs of
// any length and alignment included.
TEST(Utf, ConversionToUtf16FollowsTheDecoder) {
    const std::string pieces[] = {"a",    "abcdefghij", "\xc3\xa9", "\xd0\x96", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                  "\xc3", "\xe2\x82",   "\x80",     "\xc0\xaf", "\xed\xa0\x80", "\xff"};
    const auto reference = [](std::string_view s) {
        std::u16string out;
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = 0;
            const std::size_t len = DecodeUtf8At(s, i, c);
            if (len == 0) {
                out.push_back(u'\uFFFD');
                ++i;
            } else if (c >= 0x10000) {
                out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                i += len;
            } else {
                out.push_back(static_cast<char16_t>(c));
                i += len;
            }
        }
        return out;
    };
    for (const std::string& x : pieces) {
        for (const std::string& y : pieces) {
            for (const std::string& z : pieces) {
                const std::string s = x + y + z;
                EXPECT_EQ(Utf8ToUtf16(s), reference(s)) << testing::PrintToString(s);
            }
        }
    }
}

} // namespace
