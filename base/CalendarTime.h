// SPDX-License-Identifier: GPL-3.0-or-later
// Instants and calendar fields: the time model every count, label and bound of a run uses.
// An instant is a count of 100 ns ticks since 1601-01-01 00:00 in local time; calendar fields are
// eight 16-bit fields following the proleptic Gregorian calendar.
#pragma once

#include <cstdint>

using FileTime = std::uint64_t;

struct SystemTime {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;     // 1..12
    std::uint16_t wDayOfWeek = 0; // 0 = Sunday
    std::uint16_t wDay = 0;       // 1..31
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;

    friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

constexpr FileTime kTicksPerMillisecond = 10'000;
constexpr FileTime kTicksPerSecond = 10'000'000;
constexpr FileTime kTicksPerMinute = 60 * kTicksPerSecond;
constexpr FileTime kTicksPerHour = 3600 * kTicksPerSecond;
constexpr FileTime kTicksPerDay = 86400 * kTicksPerSecond;
// Ticks from 1601-01-01 to the Unix epoch 1970-01-01.
constexpr FileTime kUnixEpochTicks = 116'444'736'000'000'000ULL;

// Breaks an instant down into calendar fields, day of week included. Fails only for instants whose
// year would not fit (beyond 30827). Any thread.
bool InstantToFields(FileTime instant, SystemTime& fields);

// Builds the instant of calendar fields; the day of week is ignored. Fails for a field out of range
// (year before 1601 or after 30827, month 0 or 13, day 0 or a day the month lacks, hour 24, minute 60,
// second 60, millisecond 1000). Any thread.
bool FieldsToInstant(const SystemTime& fields, FileTime& instant);

// Calendar fields from plain numbers, each cut to the 16 bits its field holds; the day of week is left
// 0, as FieldsToInstant ignores it.
SystemTime MakeSystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int millisecond = 0);

// The number of days of the month (28 to 31); 0 for a month outside 1 to 12.
std::uint16_t LastDayOfMonth(std::uint16_t year, std::uint16_t month);

// A UTC instant as local time: shifted by the offset the zone's rules give for that instant's own
// date (daylight saving included), so a summer mail sent at nine is at nine in winter too and a local
// day holds the mail of its own 23, 24 or 25 hours. The zone is read again at most once a second.
// Saturates at both ends of the range instead of wrapping. Any thread.
FileTime UtcToLocal(FileTime utc);

// The current local date and time, with milliseconds.
SystemTime CurrentLocalTime();

// The clock as the shell and the command-line report see it, so tests can fix "now".
class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime LocalNow() const = 0;
};

// The real clock (CurrentLocalTime).
const Clock& SystemClock();
