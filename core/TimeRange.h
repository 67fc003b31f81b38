// SPDX-License-Identifier: GPL-3.0-or-later
// The period arithmetic of the Start command: the choice of period turned into start, end and type.
// Shared by the desktop program and the command-line report.
#pragma once

#include "core/RunRecords.h"

// The type for an explicit range by its length in whole days, or 0 when start is later than end.
AnalysisType ClassifyTimeRange(FileTime start, FileTime end);

// The first and the last instant of the local day that holds the instant. Instants count wall-clock
// time, so a day is 24 hours of them also on a day the clocks change.
FileTime StartOfDay(FileTime instant);
FileTime EndOfDay(FileTime instant);

// An explicit range of whole days: from the first date's start to the second date's last instant,
// whatever time of day the fields hold, with the type its length gives. Type 0 when the first date
// lies after the second or a date is out of range.
AnalysisRequest RequestForDays(const SystemTime& from, const SystemTime& to);

enum class PeriodChoice { None, WholePeriod, ThisMonth, ThisWeek, Today };

// Bounds and type of a named period at the local time now, each ending now: Today from today's start,
// ThisWeek from the start of the day six days back (seven days), ThisMonth from the start of the
// month's first day. WholePeriod gives 0, 0, ANALYSE_BY_YEAR; None gives type 0 (no period chosen),
// and so does a now whose fields are out of range.
AnalysisRequest RequestForPeriod(PeriodChoice choice, const SystemTime& now);
