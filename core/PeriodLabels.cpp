// SPDX-License-Identifier: GPL-3.0-or-later
// Period labels, steps and comparisons for the four period types.
#include "core/PeriodLabels.h"

#include <charconv>
#include <limits>

namespace {

void AppendNumber(std::u16string& text, unsigned value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (const char* digit = digits; digit != result.ptr; ++digit) {
        text.push_back(static_cast<char16_t>(*digit));
    }
}

constexpr FileTime kLastInstant = std::numeric_limits<FileTime>::max();

// A month or year step keeps the day and the time of day; a day the target month lacks becomes that
// month's last day, so the step still lands in the following month or year.
FileTime StepCalendar(FileTime instant, AnalysisType type) {
    SystemTime fields;
    if (!InstantToFields(instant, fields)) {
        return kLastInstant;
    }
    if (type == ANALYSE_BY_YEAR) {
        ++fields.wYear;
    } else if (fields.wMonth >= 12) {
        ++fields.wYear;
        fields.wMonth = 1;
    } else {
        ++fields.wMonth;
    }
    const std::uint16_t lastDay = LastDayOfMonth(fields.wYear, fields.wMonth);
    if (fields.wDay > lastDay) {
        fields.wDay = lastDay;
    }
    FileTime next = 0;
    // Only a step past the last representable year fails; the walk then ends at the range's end.
    return FieldsToInstant(fields, next) ? next : kLastInstant;
}

FileTime StepTicks(FileTime instant, FileTime ticks) {
    return instant > kLastInstant - ticks ? kLastInstant : instant + ticks;
}

} // namespace

std::u16string FormatPeriodLabel(AnalysisType type, const SystemTime& fields) {
    std::u16string label;
    switch (type) {
    case ANALYSE_BY_YEAR:
        label = u"'";
        AppendNumber(label, fields.wYear);
        break;
    case ANALYSE_BY_MONTH:
        label = u"'";
        AppendNumber(label, fields.wYear);
        label += u'-';
        AppendNumber(label, fields.wMonth);
        break;
    case ANALYSE_BY_DAY:
        label = u"'";
        AppendNumber(label, fields.wMonth);
        label += u'-';
        AppendNumber(label, fields.wDay);
        break;
    case ANALYSE_BY_HOUR:
        label = u"'";
        AppendNumber(label, fields.wHour);
        break;
    default:
        return label;
    }
    label += u'\'';
    return label;
}

FileTime AdvancePeriod(FileTime instant, AnalysisType type) {
    switch (type) {
    case ANALYSE_BY_YEAR:
    case ANALYSE_BY_MONTH:
        return StepCalendar(instant, type);
    case ANALYSE_BY_DAY:
        return StepTicks(instant, kTicksPerDay);
    case ANALYSE_BY_HOUR:
        return StepTicks(instant, kTicksPerHour);
    default:
        return 0;
    }
}

bool IsSamePeriod(const SystemTime& key, const SystemTime& fields, AnalysisType type) {
    if (type != ANALYSE_BY_YEAR && type != ANALYSE_BY_MONTH && type != ANALYSE_BY_DAY && type != ANALYSE_BY_HOUR) {
        return false;
    }
    if (key.wYear != fields.wYear) {
        return false;
    }
    if (type == ANALYSE_BY_YEAR) {
        return true;
    }
    if (key.wMonth != fields.wMonth) {
        return false;
    }
    if (type == ANALYSE_BY_MONTH) {
        return true;
    }
    if (key.wDay != fields.wDay) {
        return false;
    }
    return type == ANALYSE_BY_DAY || key.wHour == fields.wHour;
}
