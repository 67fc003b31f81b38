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
        {"Jan", 1, 1}, {"Dec", 12, 12}, {"jan", 0, 1}, {"DEC", 0, 12}, {"Sept", 0, 0},
        {"Ja", 0, 0},  {"", 0, 0},      {"Jun", 6, 6}, {"jUL", 0, 7},  {"Mai", 0, 0},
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

} // namespace
