// SPDX-License-Identifier: GPL-3.0-or-later
// Turning a period choice or an explicit range into the bounds and type of a run.
#include "core/TimeRange.h"

AnalysisType ClassifyTimeRange(FileTime start, FileTime end) {
    if (start > end) {
        return 0;
    }
    const FileTime days = (end - start) / kTicksPerSecond / 86400;
    if (days == 0) {
        return ANALYSE_BY_HOUR;
    }
    if (days < 60) {
        return ANALYSE_BY_DAY;
    }
    if (days < 730) {
        return ANALYSE_BY_MONTH;
    }
    return ANALYSE_BY_YEAR;
}

FileTime StartOfDay(FileTime instant) {
    return instant - instant % kTicksPerDay;
}

FileTime EndOfDay(FileTime instant) {
    // The last tick rather than the last millisecond, so that a delivery time with a finer part than
    // the fields show still counts on its day.
    return StartOfDay(instant) + (kTicksPerDay - 1);
}

AnalysisRequest RequestForDays(const SystemTime& from, const SystemTime& to) {
    AnalysisRequest request;
    FileTime first = 0;
    FileTime last = 0;
    if (!FieldsToInstant(from, first) || !FieldsToInstant(to, last)) {
        return request;
    }
    first = StartOfDay(first);
    last = EndOfDay(last);
    request.type = ClassifyTimeRange(first, last);
    if (request.type != 0) {
        request.start = first;
        request.end = last;
    }
    return request;
}

AnalysisRequest RequestForPeriod(PeriodChoice choice, const SystemTime& now) {
    AnalysisRequest request;
    if (choice == PeriodChoice::None) {
        return request;
    }
    if (choice == PeriodChoice::WholePeriod) {
        request.type = ANALYSE_BY_YEAR;
        return request;
    }
    FileTime instant = 0;
    if (!FieldsToInstant(now, instant)) {
        return request;
    }
    const FileTime today = StartOfDay(instant);
    switch (choice) {
    case PeriodChoice::ThisMonth:
        request.start = today - (now.wDay - 1) * kTicksPerDay;
        request.type = ANALYSE_BY_DAY;
        break;
    case PeriodChoice::ThisWeek:
        // Today and the six days before it; the first days of 1601 have fewer.
        request.start = today < 6 * kTicksPerDay ? 0 : today - 6 * kTicksPerDay;
        request.type = ANALYSE_BY_DAY;
        break;
    case PeriodChoice::Today:
        request.start = today;
        request.type = ANALYSE_BY_HOUR;
        break;
    default:
        return request;
    }
    request.end = instant;
    return request;
}
