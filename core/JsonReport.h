// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON report of one run: the per-period counts and the extended tally in a versioned schema
// (docs/report-json.md, docs/report.schema.json).
#pragma once

#include "core/ReportData.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// The schema version written into every report; raised when a field changes meaning or goes away.
// A run over one store writes version 1 with its "store"; one over several writes version 2, whose
// "stores" lists them in the order read.
constexpr int kJsonReportVersion = 1;
constexpr int kJsonReportStoresVersion = 2;

// Writes the report, ranked lists cut at `top` entries. Returns 0 when written, 1 when the stream
// failed.
int WriteJsonReport(const ReportData& data, std::size_t top, std::ostream& out);

// Appends text as a JSON string literal. Besides what JSON requires, "<", ">", "&" and the two line
// separators are written as \u escapes, so the literal can stand inside an HTML script element as is.
void AppendJsonString(std::string& out, std::u16string_view text);
void AppendJsonString(std::string& out, std::string_view utf8);

// Local calendar fields as "YYYY-MM-DDTHH:MM:SS"; empty when they cannot be written.
std::string FormatLocalIso(const SystemTime& fields);

// A local instant, or a UTC instant in local time on its own date, as FormatLocalIso writes it; empty
// for 0 or an instant without calendar fields.
std::string LocalIsoOf(FileTime local);
std::string UtcAsLocalIsoOf(FileTime utc);

// A period type as the reports name it: "year", "month", "day", "hour", else "none".
const char* AnalysisTypeName(AnalysisType type);
