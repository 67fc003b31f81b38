// The period arithmetic of the Start command: the choice of period turned into start, end and type.
// Shared by the desktop program and the command-line report.
#pragma once

#include "core/RunRecords.h"

// The type for an explicit range by its length in whole days, or 0 when start is later than end.
AnalysisType ClassifyTimeRange(FileTime start, FileTime end);

enum class PeriodChoice { None, WholePeriod, ThisMonth, ThisWeek, Today };

// Bounds and type of a named period at the local time now. WholePeriod gives 0, 0, ANALYSE_BY_YEAR;
// None gives type 0 (no period chosen), and so does a now whose fields are out of range.
AnalysisRequest RequestForPeriod(PeriodChoice choice, const SystemTime& now);
