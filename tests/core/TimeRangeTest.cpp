// SPDX-License-Identifier: GPL-3.0-or-later
// The period arithmetic of the Start command: explicit ranges by length and as whole days, named
// periods by the clock.
#include "CoreTestSupport.h"

#include "core/TimeRange.h"

namespace {

struct RangeCase {
    FileTime span;
    AnalysisType expected;
};

void PrintTo(const RangeCase& range, std::ostream* out) {
    *out << range.span << " ticks";
}

class ClassifySpan : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ClassifySpan, GivesTheTypeOfTheWholeDays) {
    const FileTime start = At(2013, 3, 1, 10, 15);
    EXPECT_EQ(ClassifyTimeRange(start, start + GetParam().span), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(TimeRange, ClassifySpan,
                         ::testing::Values(RangeCase{0, ANALYSE_BY_HOUR}, RangeCase{kTicksPerDay - 1, ANALYSE_BY_HOUR},
                                           RangeCase{kTicksPerDay, ANALYSE_BY_DAY},
                                           RangeCase{59 * kTicksPerDay, ANALYSE_BY_DAY},
                                           RangeCase{60 * kTicksPerDay - 1, ANALYSE_BY_DAY},
                                           RangeCase{60 * kTicksPerDay, ANALYSE_BY_MONTH},
                                           RangeCase{729 * kTicksPerDay, ANALYSE_BY_MONTH},
                                           RangeCase{730 * kTicksPerDay - 1, ANALYSE_BY_MONTH},
                                           RangeCase{730 * kTicksPerDay, ANALYSE_BY_YEAR},
                                           RangeCase{400 * 365 * kTicksPerDay, ANALYSE_BY_YEAR}));

TEST(TimeRange, StartAfterEndIsRefused) {
    EXPECT_EQ(ClassifyTimeRange(At(2013, 8, 26), At(2013, 8, 25)), 0);
    EXPECT_EQ(ClassifyTimeRange(At(2013, 8, 25) + 1, At(2013, 8, 25)), 0);
    EXPECT_EQ(ClassifyTimeRange(0, ~FileTime{0}), ANALYSE_BY_YEAR);
}

struct PeriodCase {
    PeriodChoice choice;
    SystemTime now;
    SystemTime start; // the expected start; end is now
    AnalysisType type;
};

void PrintTo(const PeriodCase& period, std::ostream* out) {
    *out << "choice " << static_cast<int>(period.choice) << " at ";
    PrintTo(period.now, out);
}

class NamedPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(NamedPeriod, EndsNowAndStartsAsTheChoiceSays) {
    const PeriodCase& period = GetParam();
    const AnalysisRequest request = RequestForPeriod(period.choice, period.now);
    FileTime now = 0;
    FileTime start = 0;
    ASSERT_TRUE(FieldsToInstant(period.now, now));
    ASSERT_TRUE(FieldsToInstant(period.start, start));
    EXPECT_EQ(request.end, now);
    EXPECT_EQ(request.start, start);
    EXPECT_EQ(request.type, period.type);
}

INSTANTIATE_TEST_SUITE_P(
    TimeRange, NamedPeriod,
    ::testing::Values(
        // From the 1st at 00:00, also on the 1st itself and on the last day of a month.
        PeriodCase{PeriodChoice::ThisMonth, Fields(2013, 3, 1, 10), Fields(2013, 3, 1), ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisMonth, Fields(2013, 8, 25, 9, 30, 5, 250), Fields(2013, 8, 1), ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisMonth, Fields(2012, 12, 31, 23, 59, 59, 999), Fields(2012, 12, 1), ANALYSE_BY_DAY},
        // Today and the six days before it, from 00:00, over a month's and a year's end.
        PeriodCase{PeriodChoice::ThisWeek, Fields(2013, 9, 1, 8, 0, 0, 7), Fields(2013, 8, 26), ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisWeek, Fields(2013, 1, 3, 23, 59), Fields(2012, 12, 28), ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisWeek, Fields(2012, 3, 2, 0, 0, 0, 1), Fields(2012, 2, 25), ANALYSE_BY_DAY},
        // The week over the switch to summer time in Berlin (29 March 2026): still seven local days.
        PeriodCase{PeriodChoice::ThisWeek, Fields(2026, 3, 31, 12), Fields(2026, 3, 25), ANALYSE_BY_DAY},
        // From today's 00:00:00.000, also in the first minutes after midnight and on a day with 23 hours.
        PeriodCase{PeriodChoice::Today, Fields(2013, 8, 25, 14, 35, 20, 999), Fields(2013, 8, 25), ANALYSE_BY_HOUR},
        PeriodCase{PeriodChoice::Today, Fields(2013, 8, 25, 0, 20), Fields(2013, 8, 25), ANALYSE_BY_HOUR},
        PeriodCase{PeriodChoice::Today, Fields(2013, 8, 25), Fields(2013, 8, 25), ANALYSE_BY_HOUR},
        PeriodCase{PeriodChoice::Today, Fields(2026, 3, 29, 14, 35, 20), Fields(2026, 3, 29), ANALYSE_BY_HOUR},
        // The first days of the calendar: the week cannot reach six days back.
        PeriodCase{PeriodChoice::ThisWeek, Fields(1601, 1, 3, 5), Fields(1601, 1, 1), ANALYSE_BY_DAY}));

struct DaysCase {
    SystemTime from;
    SystemTime to;
    SystemTime start;
    SystemTime last; // the last millisecond the range holds
    AnalysisType type;
};

void PrintTo(const DaysCase& days, std::ostream* out) {
    PrintTo(days.from, out);
    *out << " to ";
    PrintTo(days.to, out);
}

class WholeDays : public ::testing::TestWithParam<DaysCase> {};

TEST_P(WholeDays, RunFromTheFirstDaysStartToTheLastDaysEnd) {
    const DaysCase& days = GetParam();
    const AnalysisRequest request = RequestForDays(days.from, days.to);
    FileTime start = 0;
    FileTime last = 0;
    ASSERT_TRUE(FieldsToInstant(days.start, start));
    ASSERT_TRUE(FieldsToInstant(days.last, last));
    EXPECT_EQ(request.start, start);
    // Every tick of the last millisecond is in the range, and nothing after it.
    EXPECT_EQ(request.end, last + kTicksPerMillisecond - 1);
    EXPECT_EQ(request.type, days.type);
}

// The time of day the fields hold (a picker's, the clock's) is dropped; the grouping follows the
// length as before: within one day by hour, up to 59 days later by day, up to 729 days by month.
INSTANTIATE_TEST_SUITE_P(
    TimeRange, WholeDays,
    ::testing::Values(DaysCase{Fields(2026, 6, 15, 14, 2, 3, 4), Fields(2026, 6, 15, 14, 2, 3, 4), Fields(2026, 6, 15),
                               Fields(2026, 6, 15, 23, 59, 59, 999), ANALYSE_BY_HOUR},
                      DaysCase{Fields(2026, 6, 15, 23, 59), Fields(2026, 6, 16, 0, 1), Fields(2026, 6, 15),
                               Fields(2026, 6, 16, 23, 59, 59, 999), ANALYSE_BY_DAY},
                      DaysCase{Fields(2026, 1, 1, 10), Fields(2026, 3, 1, 9), Fields(2026, 1, 1),
                               Fields(2026, 3, 1, 23, 59, 59, 999), ANALYSE_BY_DAY},
                      DaysCase{Fields(2026, 1, 1, 10), Fields(2026, 3, 2, 9), Fields(2026, 1, 1),
                               Fields(2026, 3, 2, 23, 59, 59, 999), ANALYSE_BY_MONTH},
                      DaysCase{Fields(2024, 1, 1), Fields(2025, 12, 30), Fields(2024, 1, 1),
                               Fields(2025, 12, 30, 23, 59, 59, 999), ANALYSE_BY_MONTH},
                      DaysCase{Fields(2024, 1, 1), Fields(2025, 12, 31), Fields(2024, 1, 1),
                               Fields(2025, 12, 31, 23, 59, 59, 999), ANALYSE_BY_YEAR},
                      // The days the clocks change in Berlin are whole local days too.
                      DaysCase{Fields(2026, 3, 29, 2, 30), Fields(2026, 3, 29), Fields(2026, 3, 29),
                               Fields(2026, 3, 29, 23, 59, 59, 999), ANALYSE_BY_HOUR},
                      DaysCase{Fields(2026, 10, 25, 12), Fields(2026, 10, 25, 12), Fields(2026, 10, 25),
                               Fields(2026, 10, 25, 23, 59, 59, 999), ANALYSE_BY_HOUR},
                      DaysCase{Fields(1601, 1, 1), Fields(30827, 12, 31), Fields(1601, 1, 1),
                               Fields(30827, 12, 31, 23, 59, 59, 999), ANALYSE_BY_YEAR}));

TEST(TimeRange, WholeDaysRefuseALaterFromDateAndInvalidDates) {
    // From the next day, even an earlier time of day.
    EXPECT_EQ(RequestForDays(Fields(2026, 6, 16, 0, 0), Fields(2026, 6, 15, 23, 59)).type, 0);
    EXPECT_EQ(RequestForDays(Fields(2026, 2, 30), Fields(2026, 3, 1)).type, 0);
    EXPECT_EQ(RequestForDays(Fields(2026, 3, 1), Fields(2026, 3, 1, 24)).type, 0);
    const AnalysisRequest refused = RequestForDays(Fields(2026, 6, 16), Fields(2026, 6, 15));
    EXPECT_EQ(refused.start, 0U);
    EXPECT_EQ(refused.end, 0U);
}

TEST(TimeRange, ADayRunsFromItsFirstToItsLastTick) {
    for (const FileTime instant : {At(2026, 6, 15), At(2026, 6, 15, 12, 30), At(2026, 6, 15, 23, 59, 59, 999)}) {
        EXPECT_EQ(StartOfDay(instant), At(2026, 6, 15));
        EXPECT_EQ(EndOfDay(instant), At(2026, 6, 16) - 1);
    }
    EXPECT_EQ(StartOfDay(At(2026, 6, 16) - 1), At(2026, 6, 15));
    EXPECT_EQ(StartOfDay(0), 0U);
    EXPECT_EQ(EndOfDay(0), kTicksPerDay - 1);
}

TEST(TimeRange, WholePeriodAndNoChoice) {
    const SystemTime now = Fields(2013, 8, 25, 10);
    const AnalysisRequest whole = RequestForPeriod(PeriodChoice::WholePeriod, now);
    EXPECT_EQ(whole.start, 0U);
    EXPECT_EQ(whole.end, 0U);
    EXPECT_EQ(whole.type, ANALYSE_BY_YEAR);
    EXPECT_EQ(RequestForPeriod(PeriodChoice::None, now).type, 0);
    EXPECT_EQ(RequestForPeriod(PeriodChoice::ThisWeek, Fields(2013, 2, 30)).type, 0);
}

} // namespace
