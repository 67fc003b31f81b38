// SPDX-License-Identifier: GPL-3.0-or-later
// Period labels, steps and the same-period test.
#include "CoreTestSupport.h"

#include "core/PeriodLabels.h"

namespace {

std::string Label(AnalysisType type, const SystemTime& fields) {
    const std::u16string label = FormatPeriodLabel(type, fields);
    return std::string(label.begin(), label.end());
}

SystemTime FieldsOf(FileTime instant) {
    SystemTime fields;
    EXPECT_TRUE(InstantToFields(instant, fields));
    return fields;
}

TEST(PeriodLabels, LabelsOfEachType) {
    const SystemTime zero = FieldsOf(0);
    EXPECT_EQ(Label(ANALYSE_BY_YEAR, zero), "'1601'");
    EXPECT_EQ(Label(ANALYSE_BY_MONTH, zero), "'1601-1'");
    EXPECT_EQ(Label(ANALYSE_BY_DAY, zero), "'1-1'");
    EXPECT_EQ(Label(ANALYSE_BY_HOUR, zero), "'0'");

    const SystemTime august = Fields(2013, 8, 25, 14, 30);
    EXPECT_EQ(Label(ANALYSE_BY_YEAR, august), "'2013'");
    EXPECT_EQ(Label(ANALYSE_BY_MONTH, august), "'2013-8'");
    EXPECT_EQ(Label(ANALYSE_BY_DAY, august), "'8-25'");
    EXPECT_EQ(Label(ANALYSE_BY_HOUR, august), "'14'");
    EXPECT_EQ(Label(ANALYSE_BY_MONTH, Fields(30827, 12, 31)), "'30827-12'"); // the longest label
    EXPECT_EQ(Label(3, august), "");
    EXPECT_EQ(Label(0, august), "");

    // A key with only its year set labels as its year.
    EXPECT_EQ(Label(ANALYSE_BY_YEAR, Fields(2013, 0, 0)), "'2013'");
}

struct StepCase {
    SystemTime from;
    AnalysisType type;
    SystemTime to;
};

void PrintTo(const StepCase& step, std::ostream* out) {
    PrintTo(step.from, out);
    *out << " type " << step.type;
}

class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, LandsInTheNextPeriod) {
    FileTime from = 0;
    ASSERT_TRUE(FieldsToInstant(GetParam().from, from));
    const FileTime next = AdvancePeriod(from, GetParam().type);
    ASSERT_GT(next, from);
    SystemTime to = FieldsOf(next);
    to.wDayOfWeek = 0;
    EXPECT_EQ(to, GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(
    PeriodLabels, Step,
    ::testing::Values(StepCase{Fields(2012, 12, 17, 8, 5, 9, 10), ANALYSE_BY_MONTH, Fields(2013, 1, 17, 8, 5, 9, 10)},
                      // A day the target month lacks becomes its last day, same time of day.
                      StepCase{Fields(2013, 1, 31, 22, 15), ANALYSE_BY_MONTH, Fields(2013, 2, 28, 22, 15)},
                      StepCase{Fields(2012, 1, 31, 22, 15), ANALYSE_BY_MONTH, Fields(2012, 2, 29, 22, 15)},
                      StepCase{Fields(2013, 3, 31), ANALYSE_BY_MONTH, Fields(2013, 4, 30)},
                      StepCase{Fields(2012, 2, 29, 6), ANALYSE_BY_YEAR, Fields(2013, 2, 28, 6)},
                      StepCase{Fields(2012, 2, 29, 6), ANALYSE_BY_MONTH, Fields(2012, 3, 29, 6)},
                      StepCase{Fields(2013, 8, 25, 9), ANALYSE_BY_YEAR, Fields(2014, 8, 25, 9)},
                      StepCase{Fields(2012, 2, 28, 10, 30), ANALYSE_BY_DAY, Fields(2012, 2, 29, 10, 30)},
                      StepCase{Fields(2012, 2, 29, 10, 30), ANALYSE_BY_DAY, Fields(2012, 3, 1, 10, 30)},
                      StepCase{Fields(2013, 2, 28, 10, 30), ANALYSE_BY_DAY, Fields(2013, 3, 1, 10, 30)},
                      StepCase{Fields(2013, 12, 31, 23, 15), ANALYSE_BY_HOUR, Fields(2014, 1, 1, 0, 15)}));

TEST(PeriodLabels, StepsFromTheLastDayOfJanuaryVisitEveryMonthOnce) {
    FileTime cursor = At(2013, 1, 31, 12);
    for (int month = 2; month <= 12; ++month) {
        cursor = AdvancePeriod(cursor, ANALYSE_BY_MONTH);
        const SystemTime fields = FieldsOf(cursor);
        EXPECT_EQ(fields.wMonth, month);
        EXPECT_EQ(fields.wYear, 2013);
    }
}

TEST(PeriodLabels, StepsOutsideTheRangeSaturateAndUnknownTypesGiveZero) {
    const FileTime last = At(30827, 12, 31, 23, 59, 59, 999);
    EXPECT_EQ(AdvancePeriod(last, ANALYSE_BY_YEAR), ~FileTime{0});
    EXPECT_EQ(AdvancePeriod(last, ANALYSE_BY_MONTH), ~FileTime{0});
    EXPECT_EQ(AdvancePeriod(~FileTime{0} - 5, ANALYSE_BY_HOUR), ~FileTime{0});
    EXPECT_EQ(AdvancePeriod(~FileTime{0}, ANALYSE_BY_DAY), ~FileTime{0});
    EXPECT_EQ(AdvancePeriod(At(2013, 1, 1), 3), 0U);
    EXPECT_EQ(AdvancePeriod(At(2013, 1, 1), 0), 0U);
}

TEST(PeriodLabels, SamePeriodComparesOnlyTheKeyFields) {
    const SystemTime monthKey = Fields(2013, 8, 0);
    const SystemTime lateInAugust = FieldsOf(At(2013, 8, 31, 23, 59));
    EXPECT_TRUE(IsSamePeriod(monthKey, lateInAugust, ANALYSE_BY_MONTH));
    EXPECT_FALSE(IsSamePeriod(monthKey, lateInAugust, ANALYSE_BY_DAY));
    EXPECT_TRUE(IsSamePeriod(Fields(2013, 0, 0), lateInAugust, ANALYSE_BY_YEAR));
    // A sent year key carries a whole date, which the year type never compares.
    EXPECT_TRUE(IsSamePeriod(Fields(2013, 5, 7, 14, 30, 15, 250), lateInAugust, ANALYSE_BY_YEAR));
    EXPECT_FALSE(IsSamePeriod(Fields(2012, 8, 31, 23), lateInAugust, ANALYSE_BY_HOUR));
    EXPECT_TRUE(IsSamePeriod(Fields(2013, 8, 31, 23), lateInAugust, ANALYSE_BY_HOUR));
    EXPECT_FALSE(IsSamePeriod(Fields(2013, 8, 31, 22), lateInAugust, ANALYSE_BY_HOUR));
    EXPECT_TRUE(IsSamePeriod(Fields(2013, 8, 31, 22), lateInAugust, ANALYSE_BY_DAY));
    EXPECT_FALSE(IsSamePeriod(lateInAugust, lateInAugust, 3));
    EXPECT_FALSE(IsSamePeriod(lateInAugust, lateInAugust, 0));
}

} // namespace
