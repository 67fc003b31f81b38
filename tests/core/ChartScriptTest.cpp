// SPDX-License-Identifier: GPL-3.0-or-later
// The chart data script: its exact text, the walk over the periods of a range, the contact arrays and
// their labels, the slot that holds the script until it is served, and its UTF-8 bytes.
#include "CoreTestSupport.h"

#include "core/TimeRange.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The elements of one statement ("var <name> = [" ... "];\r\n"); fails the test when it is missing.
std::string Elements(const std::string& script, const std::string& name) {
    const std::string opening = "var " + name + " = [";
    const std::size_t begin = script.find(opening);
    if (begin == std::string::npos) {
        ADD_FAILURE() << "no statement " << name << " in " << script;
        return {};
    }
    const std::size_t first = begin + opening.size();
    const std::size_t close = script.find("];\r\n", first);
    if (close == std::string::npos) {
        ADD_FAILURE() << "statement " << name << " is not closed";
        return {};
    }
    return script.substr(first, close - first);
}

std::string Repeat(const std::string& element, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += element;
    }
    return text;
}

constexpr const char* kNoContacts = "var SenderLabel = [];\r\nvar DataSender = [];\r\n"
                                    "var ReceiverLabel = [];\r\nvar DataReceiver = [];\r\n";

using ChartScriptTest = TallyFixture;

void TallyTheAugustExample(AnalysisType type) {
    TallyMail(type, ReceivedMail(At(2013, 8, 25, 9, 12), u"billing@example.com", u"Billing"));
    TallyMail(type, ReceivedMail(At(2013, 8, 25, 16, 40), u"billing@example.com", u"Billing"));
    for (int hour : {8, 11, 19}) {
        TallyMail(type, SentMail(At(2013, 8, 26, hour), u"office"));
    }
}

struct RangeCase {
    const char* name;
    FileTime start;
    FileTime end;
};

void PrintTo(const RangeCase& range, std::ostream* out) {
    *out << range.name;
}

class AugustExample : public TallyFixture, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(AugustExample, GivesTheSevenLines) {
    TallyTheAugustExample(ANALYSE_BY_DAY);
    EXPECT_EQ(Script(GetParam().start, GetParam().end, ANALYSE_BY_DAY), "var GeneralLabel = ['8-25','8-26',];\r\n"
                                                                        "var DataSent = [0,3,];\r\n"
                                                                        "var DataReceived = [2,0,];\r\n"
                                                                        "var SenderLabel = [\"billing\",];\r\n"
                                                                        "var DataSender = [2,];\r\n"
                                                                        "var ReceiverLabel = [\"office\",];\r\n"
                                                                        "var DataReceiver = [3,];\r\n");
}

INSTANTIATE_TEST_SUITE_P(ChartScript, AugustExample,
                         ::testing::Values(RangeCase{"explicit", At(2013, 8, 25, 8), At(2013, 8, 26, 20)},
                                           RangeCase{"midnights", At(2013, 8, 25), At(2013, 8, 26)},
                                           RangeCase{"whole", 0, 0}));

TEST_F(ChartScriptTest, WholePeriodWithoutAnyTallyIsTheSinglePeriodOf1601) {
    EXPECT_EQ(Script(0, 0, ANALYSE_BY_YEAR), std::string("var GeneralLabel = ['1601',];\r\n"
                                                         "var DataSent = [0,];\r\n"
                                                         "var DataReceived = [0,];\r\n") +
                                                 kNoContacts);
}

TEST_F(ChartScriptTest, StartLaterThanEndGivesEmptyGeneralArrays) {
    TallyTheAugustExample(ANALYSE_BY_DAY);
    const std::string script = Script(At(2013, 8, 27), At(2013, 8, 25), ANALYSE_BY_DAY);
    EXPECT_EQ(script.substr(0, script.find("var SenderLabel")), "var GeneralLabel = [];\r\n"
                                                                "var DataSent = [];\r\n"
                                                                "var DataReceived = [];\r\n");
    EXPECT_EQ(Elements(script, "SenderLabel"), "\"billing\",");
}

TEST_F(ChartScriptTest, TypeZeroLeavesTheSlotAlone) {
    g_chartScriptSlot.Store(std::make_unique<std::u16string>(u"earlier"));
    EXPECT_EQ(BuildChartScript(0, 0, 0), 1);
    const auto kept = g_chartScriptSlot.Take();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, u"earlier");
}

TEST_F(ChartScriptTest, UnknownTypeGivesEmptyGeneralArraysButTheContacts) {
    TallyTheAugustExample(ANALYSE_BY_DAY);
    const std::string script = Script(0, 0, 3);
    EXPECT_EQ(Elements(script, "GeneralLabel"), "");
    EXPECT_EQ(Elements(script, "DataSent"), "");
    EXPECT_EQ(Elements(script, "DataReceiver"), "3,");
}

struct WholeCase {
    const char* name;
    AnalysisType type;
    std::vector<MailRecord> mails; // tallied in this order
    const char* labels;
    const char* sent;
    const char* received;
};

void PrintTo(const WholeCase& whole, std::ostream* out) {
    *out << whole.name;
}

class WholePeriod : public TallyFixture, public ::testing::WithParamInterface<WholeCase> {};

// The whole period runs from the earliest to the latest tallied period, whatever order they were met
// in, and every period between them appears with "0," where nothing was counted.
TEST_P(WholePeriod, WalksFromTheEarliestToTheLatestTally) {
    const WholeCase& whole = GetParam();
    for (const MailRecord& mail : whole.mails) {
        ASSERT_EQ(TallyMail(whole.type, mail), 0);
    }
    const std::string script = Script(0, 0, whole.type);
    EXPECT_EQ(Elements(script, "GeneralLabel"), whole.labels);
    EXPECT_EQ(Elements(script, "DataSent"), whole.sent);
    EXPECT_EQ(Elements(script, "DataReceived"), whole.received);
}

INSTANTIATE_TEST_SUITE_P(
    ChartScript, WholePeriod,
    ::testing::Values(
        // The 2013 sent key carries a whole date (May, 14:30), which must not shift the walk.
        WholeCase{"YearsWithGaps",
                  ANALYSE_BY_YEAR,
                  {SentMail(At(2013, 5, 7, 14, 30, 15, 250), u"o"), SentMail(At(2011, 12, 31, 23, 59), u"o"),
                   SentMail(At(2011, 1, 1), u"p"), ReceivedMail(At(2009, 6, 1), u"b")},
                  "'2009','2010','2011','2012','2013',",
                  "0,0,2,0,1,",
                  "1,0,0,0,0,"},
        WholeCase{"MonthsOverTheTurnOfTheYear",
                  ANALYSE_BY_MONTH,
                  {ReceivedMail(At(2013, 2, 28, 23), u"b"), SentMail(At(2012, 11, 30, 22), u"o")},
                  "'2012-11','2012-12','2013-1','2013-2',",
                  "1,0,0,0,",
                  "0,0,0,1,"},
        WholeCase{"DaysOverALeapDay",
                  ANALYSE_BY_DAY,
                  {SentMail(At(2012, 3, 1, 23, 59), u"o"), ReceivedMail(At(2012, 2, 28, 0, 1), u"b"),
                   ReceivedMail(At(2012, 2, 28, 18), u"b")},
                  "'2-28','2-29','3-1',",
                  "0,0,1,",
                  "2,0,0,"},
        WholeCase{"HoursOverMidnight",
                  ANALYSE_BY_HOUR,
                  {SentMail(At(2013, 8, 26, 1, 5), u"o"), SentMail(At(2013, 8, 25, 22, 59), u"o")},
                  "'22','23','0','1',",
                  "1,0,0,1,",
                  "0,0,0,0,"}));

struct WalkCase {
    const char* name;
    FileTime start;
    FileTime end;
    AnalysisType type;
    std::string labels;
};

void PrintTo(const WalkCase& walk, std::ostream* out) {
    *out << walk.name;
}

class RangeWalk : public TallyFixture, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(RangeWalk, VisitsEachPeriodOfTheRangeOnce) {
    const WalkCase& walk = GetParam();
    const std::string script = Script(walk.start, walk.end, walk.type);
    const std::string labels = Elements(script, "GeneralLabel");
    EXPECT_EQ(labels, walk.labels);
    const auto periods = static_cast<int>(std::count(labels.begin(), labels.end(), ','));
    EXPECT_EQ(Elements(script, "DataSent"), Repeat("0,", periods));
    EXPECT_EQ(Elements(script, "DataReceived"), Repeat("0,", periods));
}

std::string DayLabels(int month, int firstDay, int lastDay) {
    std::string labels;
    for (int day = firstDay; day <= lastDay; ++day) {
        labels += "'" + std::to_string(month) + "-" + std::to_string(day) + "',";
    }
    return labels;
}

std::string HourLabels(int lastHour) {
    std::string labels;
    for (int hour = 0; hour <= lastHour; ++hour) {
        labels += "'" + std::to_string(hour) + "',";
    }
    return labels;
}

WalkCase Named(const char* name, PeriodChoice choice, const SystemTime& now, std::string labels) {
    const AnalysisRequest request = RequestForPeriod(choice, now);
    return WalkCase{name, request.start, request.end, request.type, std::move(labels)};
}

// When the end lies earlier in its period than the start in its own, the end's period is not visited.
INSTANTIATE_TEST_SUITE_P(
    ChartScript, RangeWalk,
    ::testing::Values(
        WalkCase{"EightDays", At(2013, 8, 18, 10), At(2013, 8, 25, 10), ANALYSE_BY_DAY, DayLabels(8, 18, 25)},
        WalkCase{"EndAt0959", At(2013, 8, 18, 10), At(2013, 8, 25, 9, 59), ANALYSE_BY_DAY, DayLabels(8, 18, 24)},
        WalkCase{"OneInstant", At(2013, 8, 18, 10), At(2013, 8, 18, 10), ANALYSE_BY_HOUR, "'10',"},
        WalkCase{"MonthsFromThe31st", At(2013, 1, 31, 12), At(2013, 5, 31, 12), ANALYSE_BY_MONTH,
                 "'2013-1','2013-2','2013-3','2013-4','2013-5',"},
        Named("ThisWeekOn1September", PeriodChoice::ThisWeek, Fields(2013, 9, 1, 10, 0, 0, 125),
              DayLabels(8, 26, 31) + "'9-1',"),
        Named("ThisWeekJustAfterMidnight", PeriodChoice::ThisWeek, Fields(2013, 9, 1, 0, 0, 1),
              DayLabels(8, 26, 31) + "'9-1',"),
        Named("ThisMonthOn25August", PeriodChoice::ThisMonth, Fields(2013, 8, 25, 11, 45), DayLabels(8, 1, 25)),
        Named("ThisMonthOnThe1st", PeriodChoice::ThisMonth, Fields(2013, 8, 1, 0, 5), "'8-1',"),
        Named("TodayAt143520", PeriodChoice::Today, Fields(2013, 8, 25, 14, 35, 20), HourLabels(14)),
        Named("TodayJustAfterMidnight", PeriodChoice::Today, Fields(2013, 8, 25, 0, 20), HourLabels(0)),
        // 29 March 2026 has no 02:00 to 02:59 in Berlin; the walk goes by wall-clock hours all the same.
        Named("TodayOnTheDayOfSummerTime", PeriodChoice::Today, Fields(2026, 3, 29, 14, 35, 20), HourLabels(14)),
        WalkCase{"OneDayRange", RequestForDays(Fields(2026, 6, 15, 9), Fields(2026, 6, 15, 9)).start,
                 RequestForDays(Fields(2026, 6, 15, 9), Fields(2026, 6, 15, 9)).end, ANALYSE_BY_HOUR, HourLabels(23)},
        WalkCase{"TwoDayRange", RequestForDays(Fields(2026, 6, 15, 9), Fields(2026, 6, 16, 8)).start,
                 RequestForDays(Fields(2026, 6, 15, 9), Fields(2026, 6, 16, 8)).end, ANALYSE_BY_DAY, "'6-15','6-16',"},
        WalkCase{"MonthRange", RequestForDays(Fields(2026, 2, 1, 18), Fields(2026, 5, 1, 7)).start,
                 RequestForDays(Fields(2026, 2, 1, 18), Fields(2026, 5, 1, 7)).end, ANALYSE_BY_MONTH,
                 "'2026-2','2026-3','2026-4','2026-5',"}));

TEST_F(ChartScriptTest, NamedPeriodCountsLandInTheirPeriods) {
    const AnalysisRequest week = RequestForPeriod(PeriodChoice::ThisWeek, Fields(2013, 9, 1, 10));
    TallyMail(week.type, SentMail(At(2013, 8, 26), u"o")); // the start instant itself
    TallyMail(week.type, SentMail(At(2013, 8, 31, 23, 59, 59, 999), u"o"));
    TallyMail(week.type, ReceivedMail(At(2013, 9, 1, 9), u"b"));
    const std::string script = Script(week.start, week.end, week.type);
    EXPECT_EQ(Elements(script, "DataSent"), "1,0,0,0,0,1,0,");
    EXPECT_EQ(Elements(script, "DataReceived"), "0,0,0,0,0,0,1,");
}

TEST_F(ChartScriptTest, TalliesOfPeriodsTheWalkMissesDoNotAppear) {
    TallyMail(ANALYSE_BY_DAY, SentMail(At(2013, 8, 25, 9, 30), u"o"));
    TallyMail(ANALYSE_BY_DAY, SentMail(At(2013, 8, 24, 9, 30), u"o"));
    const std::string script = Script(At(2013, 8, 18, 10), At(2013, 8, 25, 9, 59), ANALYSE_BY_DAY);
    EXPECT_EQ(Elements(script, "DataSent"), "0,0,0,0,0,0,1,");
    EXPECT_EQ(Elements(script, "DataReceiver"), "2,");
}

TEST_F(ChartScriptTest, TheTenHighestCountsHighestFirst) {
    // Fifteen senders and receivers met in the order A to O; O is met six times, B twice as a sender.
    const FileTime time = At(2013, 8, 25, 10);
    for (char letter = 'A'; letter <= 'O'; ++letter) {
        TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, U16(std::string(1, letter))));
        TallyMail(ANALYSE_BY_DAY, SentMail(time, U16(std::string(1, letter))));
    }
    for (int i = 0; i < 5; ++i) {
        TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"O"));
        TallyMail(ANALYSE_BY_DAY, SentMail(time, u"O"));
    }
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"B"));
    const std::string script = Script(time, time, ANALYSE_BY_DAY);
    EXPECT_EQ(Elements(script, "SenderLabel"), "\"O\",\"B\",\"A\",\"C\",\"D\",\"E\",\"F\",\"G\",\"H\",\"I\",");
    EXPECT_EQ(Elements(script, "DataSender"), "6,2,1,1,1,1,1,1,1,1,");
    EXPECT_EQ(Elements(script, "ReceiverLabel"), "\"O\",\"A\",\"B\",\"C\",\"D\",\"E\",\"F\",\"G\",\"H\",\"I\",");
    EXPECT_EQ(Elements(script, "DataReceiver"), "6,1,1,1,1,1,1,1,1,1,");
    EXPECT_EQ(Elements(script, "DataSent"), "20,");
}

// Counts per sender in first-met order, and the labels and counts the top-ten arrays must hold.
struct TopTenCase {
    const char* what;
    std::vector<int> counts;
    std::string labels;
    std::string data;
};

void PrintTo(const TopTenCase& c, std::ostream* out) {
    *out << c.what;
}

class TopTen : public TallyFixture, public ::testing::WithParamInterface<TopTenCase> {};

TEST_P(TopTen, HighestFirstTiesInFirstMetOrder) {
    const FileTime time = At(2013, 8, 25, 10);
    const TopTenCase& c = GetParam();
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
        for (int k = 0; k < c.counts[i]; ++k) {
            TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, U16(std::string(1, static_cast<char>('a' + i)))));
        }
    }
    const std::string script = Script(time, time, ANALYSE_BY_DAY);
    EXPECT_EQ(Elements(script, "SenderLabel"), c.labels);
    EXPECT_EQ(Elements(script, "DataSender"), c.data);
}

INSTANTIATE_TEST_SUITE_P(ChartScript, TopTen,
                         ::testing::Values(TopTenCase{"no senders", {}, "", ""},
                                           TopTenCase{
                                               "fewer than ten, ascending", {1, 2, 3}, "\"c\",\"b\",\"a\",", "3,2,1,"},
                                           TopTenCase{"all equal: the first ten met",
                                                      {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
                                                      "\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\",",
                                                      Repeat("4,", 10)},
                                           TopTenCase{"a tie at the tenth place goes to the one met first",
                                                      {9, 1, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2},
                                                      "\"a\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"l\",\"b\",",
                                                      "9,8,7,6,5,4,3,2,2,1,"},
                                           TopTenCase{"the highest met last",
                                                      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 50},
                                                      "\"t\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",",
                                                      "50," + Repeat("1,", 9)},
                                           TopTenCase{"ties in the middle keep their order",
                                                      {2, 5, 2, 5, 3},
                                                      "\"b\",\"d\",\"e\",\"a\",\"c\",",
                                                      "5,5,3,2,2,"}));

TEST_F(ChartScriptTest, EmptyAddressAndEscapesInTheContactArrays) {
    const FileTime time = At(2013, 8, 25, 10);
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"", u"Nobody"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"back\\slash@x"));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, u"\"Doe, Jane\"\r\n'Smith'"));
    const std::string script = Script(time, time, ANALYSE_BY_DAY);
    EXPECT_EQ(Elements(script, "SenderLabel"), "\"\",\"back\\\\slash\",");
    EXPECT_EQ(Elements(script, "ReceiverLabel"), "\"Doe, Jane\\r\\nSmith\",");
}

struct LabelCase {
    std::u16string address;
    std::u16string label;
};

void PrintTo(const LabelCase& label, std::ostream* out) {
    *out << ChartScriptToUtf8(label.address);
}

class ContactLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ContactLabel, FollowsTheCutAndEscapeRules) {
    EXPECT_EQ(MakeContactLabel(GetParam().address), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    ChartScript, ContactLabel,
    ::testing::Values(
        // Cut before the first "@" unless it is the first character.
        LabelCase{u"abcdefgh@0123456789abcdefghij", u"abcdefgh"}, LabelCase{u"a@b@c", u"a"},
        LabelCase{u"@example.com", u"@example.com"}, LabelCase{u"@123456789012345678901234", u"@1234567890123456789"},
        // No "@": at most the first 20 units.
        LabelCase{u"1234567890123456789012345", u"12345678901234567890"},
        LabelCase{u"12345678901234567890", u"12345678901234567890"},
        // Quotes go after the cut, so the label can end up shorter than 20.
        LabelCase{u"O'Brien \"Pat\" and friends@x", u"OBrien Pat and fr"}, LabelCase{u"\"Bob\"@x", u"Bob"},
        LabelCase{u"'@x", u""}, LabelCase{u"", u""},
        // Escapes come last: a backslash cut away is not written, one kept is doubled.
        LabelCase{u"12345678901234567890\\", u"12345678901234567890"},
        LabelCase{u"1234567890123456789\\x", u"1234567890123456789\\\\"},
        LabelCase{u"C:\\share\\box", u"C:\\\\share\\\\box"}, LabelCase{u"a\rb\nc", u"a\\rb\\nc"},
        LabelCase{u"line\u2028para\u2029end", u"line\\u2028para\\u2029end"},
        // A surrogate pair across the 20-unit cut goes whole, never half.
        LabelCase{std::u16string(19, u'a') + u"\U0001F600", std::u16string(19, u'a')},
        LabelCase{std::u16string(18, u'a') + u"\U0001F600x", std::u16string(18, u'a') + u"\U0001F600"},
        LabelCase{u"\u4E2D\u6587@example.cn", u"\u4E2D\u6587"}));

TEST_F(ChartScriptTest, AScriptIsServedOnceAndAnUnservedOneIsReplaced) {
    TallyMail(ANALYSE_BY_YEAR, SentMail(At(2013, 1, 1), u"first"));
    ASSERT_EQ(BuildChartScript(0, 0, ANALYSE_BY_YEAR), 0);
    ResetTallies();
    TallyMail(ANALYSE_BY_YEAR, SentMail(At(2013, 1, 1), u"second"));
    ASSERT_EQ(BuildChartScript(0, 0, ANALYSE_BY_YEAR), 0);
    ResetTallies(); // the script outlives the tallies it was built from
    auto served = g_chartScriptSlot.Take();
    ASSERT_NE(served, nullptr);
    EXPECT_NE(served->find(u"\"second\""), std::u16string::npos);
    EXPECT_EQ(served->find(u"\"first\""), std::u16string::npos);
    EXPECT_EQ(g_chartScriptSlot.Take(), nullptr);
}

// The server thread takes while the worker builds: every script it gets is a whole one.
TEST_F(ChartScriptTest, TakesDuringBuildsOnlyEverSeeWholeScripts) {
    TallyTheAugustExample(ANALYSE_BY_DAY);
    const std::string whole = Script(0, 0, ANALYSE_BY_DAY);
    std::atomic<bool> building{true};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            BuildChartScript(0, 0, ANALYSE_BY_DAY);
        }
        building = false;
    });
    int taken = 0;
    while (building || taken == 0) {
        if (auto script = g_chartScriptSlot.Take()) {
            EXPECT_EQ(ChartScriptToUtf8(*script), whole);
            ++taken;
        }
        if (!building && taken == 0) {
            BuildChartScript(0, 0, ANALYSE_BY_DAY);
        }
    }
    worker.join();
    EXPECT_GT(taken, 0);
}

// A walk far longer than any the window asks for: the script stops at its capacity and stays whole.
TEST_F(ChartScriptTest, AnOverlongWalkEndsWithinTheCapacityAndStaysWhole) {
    FileTime last = 0;
    ASSERT_TRUE(FieldsToInstant(Fields(30827, 12, 31, 23, 59, 59, 999), last));
    ASSERT_EQ(BuildChartScript(0, last, ANALYSE_BY_HOUR), 0);
    const auto script = g_chartScriptSlot.Take();
    ASSERT_NE(script, nullptr);
    EXPECT_LT(script->size(), 10'485'760U);
    EXPECT_GT(script->size(), 10'000'000U);
    const std::string text = ChartScriptToUtf8(*script);
    const std::string labels = Elements(text, "GeneralLabel");
    const auto periods = std::count(labels.begin(), labels.end(), ',');
    EXPECT_EQ(std::count(labels.begin(), labels.end(), '\''), 2 * periods);
    EXPECT_EQ(Elements(text, "DataSent"), Repeat("0,", static_cast<int>(periods)));
    EXPECT_EQ(Elements(text, "DataReceived"), Repeat("0,", static_cast<int>(periods)));
    EXPECT_EQ(text.substr(text.size() - std::string(kNoContacts).size()), kNoContacts);

    // The year walk over the whole range of instants is short and ends after 30827.
    const std::string years = Script(0, ~FileTime{0}, ANALYSE_BY_YEAR);
    const std::string yearLabels = Elements(years, "GeneralLabel");
    EXPECT_EQ(std::count(yearLabels.begin(), yearLabels.end(), ','), 30827 - 1601 + 1);
    EXPECT_EQ(yearLabels.substr(yearLabels.size() - 8), "'30827',");
}

TEST(ChartScriptBytes, AreUtf8WithoutATerminator) {
    const std::u16string text = u"A\u00E9\u07FF\u0800\u4E2D\uFFFF\U0001F600\U0010FFFF";
    EXPECT_EQ(ChartScriptToUtf8(text),
              "A\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE4\xB8\xAD\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    // A surrogate without its partner becomes U+FFFD, so the bytes are always valid UTF-8.
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xD83D)};
    EXPECT_EQ(ChartScriptToUtf8(lone), "a\xEF\xBF\xBD"
                                       "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ChartScriptToUtf8(u""), "");
}

} // namespace
