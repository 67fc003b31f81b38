// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions between instants and calendar fields, the local clock and the UTC-to-local shift.
#include "base/CalendarTime.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>

namespace {

constexpr std::uint32_t kFirstYear = 1601;
constexpr std::uint32_t kLastYear = 30827;
constexpr std::uint64_t kDaysPer400Years = 146097;
constexpr std::uint64_t kDaysPer100Years = 36524;
constexpr std::uint64_t kDaysPer4Years = 1461;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochSeconds = static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond);

// Days before the first of each month, for a common and for a leap year; the 13th entry ends December.
constexpr std::uint16_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool IsLeapYear(std::uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::uint32_t DaysInMonth(std::uint32_t year, std::uint32_t month) {
    const int leap = IsLeapYear(year) ? 1 : 0;
    return kDaysBeforeMonth[leap][month] - kDaysBeforeMonth[leap][month - 1];
}

// Days from 1601-01-01 to the first of January of the year. 1601 opens a 400-year cycle, so the leap
// days before the year follow from the years elapsed alone.
constexpr std::uint64_t DaysBeforeYear(std::uint32_t year) {
    const std::uint64_t elapsed = year - kFirstYear;
    return elapsed * 365 + elapsed / 4 - elapsed / 100 + elapsed / 400;
}

// Days from 1601-01-01 to a date whose fields are already known to be valid.
constexpr std::uint64_t DaysOfDate(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
    return DaysBeforeYear(year) + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month - 1] + (day - 1);
}

// The offset from UTC that the zone's rules give for a moment (seconds since 1970), daylight saving
// included.
std::int64_t OffsetSecondsAt(std::int64_t unixSeconds) {
    const auto moment = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

// localtime_r does not look at TZ again by itself: the zone is read again at most once a second, and
// each time the offsets remembered below are forgotten, so a changed zone shows within a second.
std::atomic<std::uint64_t> s_zoneGeneration{0};
std::atomic<std::int64_t> s_zoneValidUntil{std::numeric_limits<std::int64_t>::min()};

std::uint64_t ZoneGeneration() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= s_zoneValidUntil.load(std::memory_order_acquire)) {
        tzset();
        s_zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
        const std::int64_t second =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
        s_zoneValidUntil.store(now + second, std::memory_order_release);
    }
    return s_zoneGeneration.load(std::memory_order_acquire);
}

// The walk converts every message: the offset of each UTC day whose offset does not change within it
// is remembered per thread (a direct-mapped table of days), so the C library is asked twice per day
// met rather than once per message. A day with a clock change is asked once per message.
struct DayOffsets {
    static constexpr std::size_t kSlots = 4096;
    std::uint64_t generation = 0;
    std::int64_t day[kSlots];
    std::int32_t offset[kSlots];
    bool used[kSlots] = {};
};

std::int64_t OffsetSecondsOf(std::int64_t unixSeconds) {
    thread_local DayOffsets cache;
    const std::uint64_t generation = ZoneGeneration();
    if (cache.generation != generation) {
        cache = DayOffsets{};
        cache.generation = generation;
    }
    const std::int64_t day = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
    const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(day) % DayOffsets::kSlots);
    if (cache.used[slot] && cache.day[slot] == day) {
        return cache.offset[slot];
    }
    const std::int64_t first = OffsetSecondsAt(day * 86400);
    if (first != OffsetSecondsAt(day * 86400 + 86399)) {
        return OffsetSecondsAt(unixSeconds);
    }
    cache.used[slot] = true;
    cache.day[slot] = day;
    cache.offset[slot] = static_cast<std::int32_t>(first);
    return first;
}

class RealClock final : public Clock {
public:
    SystemTime LocalNow() const override { return CurrentLocalTime(); }
};

} // namespace

bool InstantToFields(FileTime instant, SystemTime& fields) {
    const std::uint64_t days = instant / kTicksPerDay;
    std::uint64_t rest = instant % kTicksPerDay;

    std::uint64_t dayOfCycle = days % kDaysPer400Years;
    std::uint64_t year = kFirstYear + days / kDaysPer400Years * 400;
    // The last day of a 400-year cycle (and of a 4-year one) is the extra leap day, so the quotients
    // of the century and the year are capped at 3.
    std::uint64_t centuries = dayOfCycle / kDaysPer100Years;
    if (centuries == 4) {
        centuries = 3;
    }
    dayOfCycle -= centuries * kDaysPer100Years;
    const std::uint64_t quads = dayOfCycle / kDaysPer4Years;
    dayOfCycle -= quads * kDaysPer4Years;
    std::uint64_t years = dayOfCycle / 365;
    if (years == 4) {
        years = 3;
    }
    dayOfCycle -= years * 365;
    year += centuries * 100 + quads * 4 + years;
    if (year > kLastYear) {
        return false;
    }

    const auto& before = kDaysBeforeMonth[IsLeapYear(static_cast<std::uint32_t>(year)) ? 1 : 0];
    // Every month has at least 28 days, so dayOfYear / 32 never overshoots and at most two steps remain.
    std::uint32_t month = static_cast<std::uint32_t>(dayOfCycle / 32) + 1;
    while (month < 12 && dayOfCycle >= before[month]) {
        ++month;
    }

    fields.wYear = static_cast<std::uint16_t>(year);
    fields.wMonth = static_cast<std::uint16_t>(month);
    fields.wDay = static_cast<std::uint16_t>(dayOfCycle - before[month - 1] + 1);
    // 1601-01-01 was a Monday.
    fields.wDayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);
    fields.wHour = static_cast<std::uint16_t>(rest / kTicksPerHour);
    rest %= kTicksPerHour;
    fields.wMinute = static_cast<std::uint16_t>(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    fields.wSecond = static_cast<std::uint16_t>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    fields.wMilliseconds = static_cast<std::uint16_t>(rest / kTicksPerMillisecond);
    return true;
}

SystemTime MakeSystemTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    SystemTime fields;
    fields.wYear = static_cast<std::uint16_t>(year);
    fields.wMonth = static_cast<std::uint16_t>(month);
    fields.wDay = static_cast<std::uint16_t>(day);
    fields.wHour = static_cast<std::uint16_t>(hour);
    fields.wMinute = static_cast<std::uint16_t>(minute);
    fields.wSecond = static_cast<std::uint16_t>(second);
    fields.wMilliseconds = static_cast<std::uint16_t>(millisecond);
    return fields;
}

bool FieldsToInstant(const SystemTime& fields, FileTime& instant) {
    if (fields.wYear < kFirstYear || fields.wYear > kLastYear || fields.wMonth < 1 || fields.wMonth > 12 ||
        fields.wDay < 1 || fields.wDay > DaysInMonth(fields.wYear, fields.wMonth) || fields.wHour > 23 ||
        fields.wMinute > 59 || fields.wSecond > 59 || fields.wMilliseconds > 999) {
        return false;
    }
    instant = DaysOfDate(fields.wYear, fields.wMonth, fields.wDay) * kTicksPerDay + fields.wHour * kTicksPerHour +
              fields.wMinute * kTicksPerMinute + fields.wSecond * kTicksPerSecond +
              fields.wMilliseconds * kTicksPerMillisecond;
    return true;
}

std::uint16_t LastDayOfMonth(std::uint16_t year, std::uint16_t month) {
    if (month < 1 || month > 12) {
        return 0;
    }
    return static_cast<std::uint16_t>(DaysInMonth(year, month));
}

FileTime UtcToLocal(FileTime utc) {
    const std::int64_t unixSeconds = static_cast<std::int64_t>(utc / kTicksPerSecond) - kUnixEpochSeconds;
    const std::int64_t offset = OffsetSecondsOf(unixSeconds) * static_cast<std::int64_t>(kTicksPerSecond);
    // Saturate rather than wrap, so a time near either end of the range never turns into the other end.
    if (offset < 0) {
        const auto back = static_cast<FileTime>(-offset);
        return utc < back ? 0 : utc - back;
    }
    const auto ahead = static_cast<FileTime>(offset);
    return utc > std::numeric_limits<FileTime>::max() - ahead ? std::numeric_limits<FileTime>::max() : utc + ahead;
}

SystemTime CurrentLocalTime() {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    tzset();
    std::tm local{};
    SystemTime fields;
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        return fields;
    }
    fields.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    fields.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    fields.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    fields.wDay = static_cast<std::uint16_t>(local.tm_mday);
    fields.wHour = static_cast<std::uint16_t>(local.tm_hour);
    fields.wMinute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second is shown as the last ordinary second, which the fields can hold.
    fields.wSecond = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    fields.wMilliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1'000'000);
    return fields;
}

const Clock& SystemClock() {
    static const RealClock clock;
    return clock;
}
