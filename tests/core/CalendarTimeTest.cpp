// SPDX-License-Identifier: GPL-3.0-or-later
// The calendar layer: conversions both ways, their range checks, the local clock and the UTC shift.
#include "CoreTestSupport.h"

#include <ctime>
#include <random>

namespace {

struct KnownDate {
    FileTime instant;
    SystemTime fields; // day of week included
};

void PrintTo(const KnownDate& date, std::ostream* out) {
    PrintTo(date.fields, out);
}

SystemTime WithDayOfWeek(SystemTime fields, int dayOfWeek) {
    fields.wDayOfWeek = static_cast<std::uint16_t>(dayOfWeek);
    return fields;
}

class KnownDates : public ::testing::TestWithParam<KnownDate> {};

TEST_P(KnownDates, ConvertBothWays) {
    const KnownDate& date = GetParam();
    SystemTime fields;
    ASSERT_TRUE(InstantToFields(date.instant, fields));
    EXPECT_EQ(fields, date.fields);
    FileTime instant = 1;
    SystemTime otherWeekday = date.fields;
    otherWeekday.wDayOfWeek = static_cast<std::uint16_t>((date.fields.wDayOfWeek + 3) % 7);
    ASSERT_TRUE(FieldsToInstant(otherWeekday, instant)); // the day of week is ignored on the way back
    EXPECT_EQ(instant, date.instant);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, KnownDates,
    ::testing::Values(KnownDate{0, WithDayOfWeek(Fields(1601, 1, 1), 1)},
                      KnownDate{kUnixEpochTicks, WithDayOfWeek(Fields(1970, 1, 1), 4)},
                      KnownDate{kUnixEpochTicks + 951782400ULL * kTicksPerSecond + 1234 * kTicksPerMillisecond,
                                WithDayOfWeek(Fields(2000, 2, 29, 0, 0, 1, 234), 2)},
                      KnownDate{kUnixEpochTicks + 1377423000ULL * kTicksPerSecond,
                                WithDayOfWeek(Fields(2013, 8, 25, 9, 30), 0)},
                      KnownDate{kUnixEpochTicks + 4107542399ULL * kTicksPerSecond + 999 * kTicksPerMillisecond,
                                WithDayOfWeek(Fields(2100, 2, 28, 23, 59, 59, 999), 0)},
                      // The last instant that has fields: 30827-12-31 23:59:59.999 (a Friday).
                      KnownDate{0x7FFF35F4F06C58F0ULL, WithDayOfWeek(Fields(30827, 12, 31, 23, 59, 59, 999), 5)}));

// Walks every day of four centuries counting the calendar by hand, so every month length, leap rule
// and weekday is checked against the conversion.
TEST(Calendar, EveryDayFrom1601To2400MatchesACountedCalendar) {
    const int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = 1601;
    int month = 1;
    int day = 1;
    int weekday = 1;
    for (FileTime days = 0; year <= 2400; ++days) {
        const FileTime instant = days * kTicksPerDay + 13 * kTicksPerHour;
        SystemTime fields;
        ASSERT_TRUE(InstantToFields(instant, fields));
        ASSERT_EQ(fields, WithDayOfWeek(Fields(year, month, day, 13), weekday)) << year << "-" << month << "-" << day;
        FileTime back = 0;
        ASSERT_TRUE(FieldsToInstant(fields, back));
        ASSERT_EQ(back, instant);

        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int length = month == 2 && leap ? 29 : monthDays[month - 1];
        ASSERT_EQ(LastDayOfMonth(static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month)), length);
        weekday = (weekday + 1) % 7;
        if (++day > length) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
}

TEST(Calendar, RandomInstantsRoundTrip) {
    std::mt19937_64 random(20130825);
    std::uniform_int_distribution<FileTime> instants(0, 0x7FFF35F4F06C58F0ULL);
    for (int i = 0; i < 200000; ++i) {
        // Whole milliseconds only: the fields hold no finer part.
        const FileTime instant = instants(random) / kTicksPerMillisecond * kTicksPerMillisecond;
        SystemTime fields;
        ASSERT_TRUE(InstantToFields(instant, fields));
        FileTime back = 0;
        ASSERT_TRUE(FieldsToInstant(fields, back));
        ASSERT_EQ(back, instant);
    }
}

TEST(Calendar, InstantsPastTheLastYearHaveNoFields) {
    SystemTime fields;
    EXPECT_FALSE(InstantToFields(0x7FFF35F4F06C58F0ULL + kTicksPerMillisecond, fields));
    EXPECT_FALSE(InstantToFields(~FileTime{0}, fields));
}

class OutOfRangeFields : public ::testing::TestWithParam<SystemTime> {};

TEST_P(OutOfRangeFields, AreRefused) {
    FileTime instant = 77;
    EXPECT_FALSE(FieldsToInstant(GetParam(), instant));
    EXPECT_EQ(instant, 77U);
}

INSTANTIATE_TEST_SUITE_P(Calendar, OutOfRangeFields,
                         ::testing::Values(Fields(2013, 0, 1), Fields(2013, 13, 1), Fields(2013, 1, 0),
                                           Fields(2013, 1, 32), Fields(2013, 4, 31), Fields(2013, 2, 29),
                                           Fields(1900, 2, 29), Fields(2013, 1, 1, 24), Fields(2013, 1, 1, 0, 60),
                                           Fields(2013, 1, 1, 0, 0, 60), Fields(2013, 1, 1, 0, 0, 0, 1000),
                                           Fields(1600, 12, 31), Fields(30828, 1, 1), Fields(0, 0, 0)));

TEST(Calendar, EdgesOfTheRangeAreAccepted) {
    FileTime instant = 0;
    EXPECT_TRUE(FieldsToInstant(Fields(2012, 2, 29), instant));
    EXPECT_TRUE(FieldsToInstant(Fields(2000, 2, 29), instant));
    EXPECT_TRUE(FieldsToInstant(Fields(2013, 12, 31, 23, 59, 59, 999), instant));
    EXPECT_TRUE(FieldsToInstant(Fields(1601, 1, 1), instant));
    EXPECT_EQ(instant, 0U);
    EXPECT_EQ(LastDayOfMonth(2013, 0), 0);
    EXPECT_EQ(LastDayOfMonth(2013, 13), 0);
}

// The offset local time has from UTC at this moment, from the C library's own view.
std::int64_t OffsetNowTicks() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::int64_t>(local.tm_gmtoff) * static_cast<std::int64_t>(kTicksPerSecond);
}

struct ZoneCase {
    FileTime utc;
    FileTime local;
};

void PrintTo(const ZoneCase& zone, std::ostream* out) {
    SystemTime fields;
    InstantToFields(zone.utc, fields);
    *out << "UTC ";
    PrintTo(fields, out);
}

class UtcToLocalInBerlin : public ::testing::TestWithParam<ZoneCase> {};

// The tests run with TZ=Europe/Berlin. Each instant takes the offset of its own date, whatever the
// date now: a winter and a summer mail keep their clock time all year, and the days of a clock
// change are 23 and 25 hours long.
TEST_P(UtcToLocalInBerlin, TakesTheOffsetOfTheInstantsOwnDate) {
    EXPECT_EQ(UtcToLocal(GetParam().utc), GetParam().local);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, UtcToLocalInBerlin,
    ::testing::Values(ZoneCase{At(2013, 1, 15, 12), At(2013, 1, 15, 13)},
                      ZoneCase{At(2013, 7, 15, 12), At(2013, 7, 15, 14)},
                      // A summer mail sent at 23:30 stays on its day.
                      ZoneCase{At(2026, 7, 15, 21, 30), At(2026, 7, 15, 23, 30)},
                      ZoneCase{At(2026, 12, 31, 22, 59, 59), At(2026, 12, 31, 23, 59, 59)},
                      // 29 March 2026: 02:00 CET is 03:00 CEST.
                      ZoneCase{At(2026, 3, 28, 23), At(2026, 3, 29, 0)},
                      ZoneCase{At(2026, 3, 29, 0, 59, 59), At(2026, 3, 29, 1, 59, 59)},
                      ZoneCase{At(2026, 3, 29, 1), At(2026, 3, 29, 3)},
                      ZoneCase{At(2026, 3, 29, 21, 59, 59), At(2026, 3, 29, 23, 59, 59)},
                      // 25 October 2026: 03:00 CEST is 02:00 CET; the first minutes of the day are CEST.
                      ZoneCase{At(2026, 10, 24, 22), At(2026, 10, 25, 0)},
                      ZoneCase{At(2026, 10, 24, 22, 20), At(2026, 10, 25, 0, 20)},
                      ZoneCase{At(2026, 10, 25, 0, 59, 59), At(2026, 10, 25, 2, 59, 59)},
                      ZoneCase{At(2026, 10, 25, 1), At(2026, 10, 25, 2)},
                      ZoneCase{At(2026, 10, 25, 22, 59, 59), At(2026, 10, 25, 23, 59, 59)}));

// The zone's offset at a UTC instant, from the C library's own view.
std::int64_t OffsetTicksAt(FileTime utc) {
    const auto moment = static_cast<std::time_t>(static_cast<std::int64_t>(utc / kTicksPerSecond) -
                                                 static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond));
    std::tm local{};
    localtime_r(&moment, &local);
    return static_cast<std::int64_t>(local.tm_gmtoff) * static_cast<std::int64_t>(kTicksPerSecond);
}

TEST(Calendar, UtcToLocalAgreesWithTheCLibraryOverTheYears) {
    // A walk meets many days, some of them often; each gives the library's offset for its moment.
    for (int round = 0; round < 2; ++round) {
        for (FileTime utc = At(1890, 1, 1); utc < At(2040, 1, 1); utc += 7 * kTicksPerDay + 37 * kTicksPerMinute) {
            ASSERT_EQ(static_cast<std::int64_t>(UtcToLocal(utc) - utc), OffsetTicksAt(utc)) << utc;
        }
    }
}

TEST(Calendar, UtcToLocalSaturatesInsteadOfWrapping) {
    // Europe/Berlin is ahead of UTC, so only the top end can overflow.
    EXPECT_EQ(UtcToLocal(~FileTime{0}), ~FileTime{0});
    EXPECT_EQ(UtcToLocal(0), static_cast<FileTime>(OffsetTicksAt(0)));
}

TEST(Calendar, CurrentLocalTimeAgreesWithTheSystemClock) {
    // Read as the clock does, not with time(), which reads the kernel's coarse clock and may still give
    // the second before the one the clock has just read.
    const auto unixSeconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = unixSeconds();
    const SystemTime now = SystemClock().LocalNow();
    const std::int64_t after = unixSeconds();
    FileTime instant = 0;
    ASSERT_TRUE(FieldsToInstant(now, instant));
    SystemTime check;
    ASSERT_TRUE(InstantToFields(instant, check));
    EXPECT_EQ(check.wDayOfWeek, now.wDayOfWeek);
    EXPECT_LT(now.wMilliseconds, 1000);
    // The local instant minus the offset is the UTC second, within the two readings of the clock.
    const auto utcSeconds = static_cast<std::int64_t>((static_cast<std::int64_t>(instant) - OffsetNowTicks()) /
                                                      static_cast<std::int64_t>(kTicksPerSecond));
    EXPECT_GE(utcSeconds, before + static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond));
    EXPECT_LE(utcSeconds, after + static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond));
}

} // namespace
