// Turning a period choice or an explicit range into the bounds and type of a run.
#include "core/TimeRange.h"

namespace {

FileTime TicksBack(FileTime instant, FileTime ticks) {
    return instant < ticks ? 0 : instant - ticks;
}

} // namespace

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
    request.end = instant;
    switch (choice) {
    case PeriodChoice::ThisMonth:
        // Day-of-month days back: the start lies on the last day of the previous month.
        request.start = TicksBack(instant, now.wDay * kTicksPerDay);
        request.type = ANALYSE_BY_DAY;
        break;
    case PeriodChoice::ThisWeek:
        request.start = TicksBack(instant, 7 * kTicksPerDay);
        request.type = ANALYSE_BY_DAY;
        break;
    case PeriodChoice::Today:
        // Only whole hours are taken off: the start keeps the minutes and seconds of now.
        request.start = TicksBack(instant, now.wHour * kTicksPerHour);
        request.type = ANALYSE_BY_HOUR;
        break;
    default:
        request.end = 0;
        break;
    }
    return request;
}
