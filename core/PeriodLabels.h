// SPDX-License-Identifier: GPL-3.0-or-later
// Period labels and steps shared by the chart data script and the CSV export.
#pragma once

#include "core/RunRecords.h"

#include <string>

// The label of the period of the given type that holds the fields ("'2013'", "'2013-8'", "'8-25'",
// "'14'"); empty for a type outside the four.
std::u16string FormatPeriodLabel(AnalysisType type, const SystemTime& fields);

// The instant one period later; 0 for a type outside the four. A month or year step from a day the
// target month lacks lands on that month's last day at the same time of day. A step that would leave
// the range of instants (past the year 30827) gives the largest instant; a walk ends when a step no
// longer moves it forward.
FileTime AdvancePeriod(FileTime instant, AnalysisType type);

// Whether a tally key and the fields of an instant agree in every key field of the type.
bool IsSamePeriod(const SystemTime& key, const SystemTime& fields, AnalysisType type);
