// The period arithmetic of the Start command: explicit ranges by length, named periods by the clock.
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
        // Day-of-month days back: on the 1st the start is the last day of the previous month.
        PeriodCase{PeriodChoice::ThisMonth, Fields(2013, 3, 1, 10), Fields(2013, 2, 28, 10), ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisMonth, Fields(2013, 8, 25, 9, 30, 5, 250), Fields(2013, 7, 31, 9, 30, 5, 250),
                   ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisWeek, Fields(2013, 9, 1, 8, 0, 0, 7), Fields(2013, 8, 25, 8, 0, 0, 7),
                   ANALYSE_BY_DAY},
        PeriodCase{PeriodChoice::ThisWeek, Fields(2013, 1, 3, 23, 59), Fields(2012, 12, 27, 23, 59), ANALYSE_BY_DAY},
        // Only whole hours come off: minutes, seconds and milliseconds stay.
        PeriodCase{PeriodChoice::Today, Fields(2013, 8, 25, 14, 35, 20, 999), Fields(2013, 8, 25, 0, 35, 20, 999),
                   ANALYSE_BY_HOUR},
        PeriodCase{PeriodChoice::Today, Fields(2013, 8, 25, 0, 10), Fields(2013, 8, 25, 0, 10), ANALYSE_BY_HOUR}));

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
