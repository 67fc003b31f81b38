// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML report of one run: one self-contained file (the chart library inlined, no request leaves
// it) with the chart page's three charts, the weekday-by-hour heatmap, the ranked people and domains,
// the trend per year, and the store and period it covers.
#pragma once

#include "core/ReportData.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

// Writes the report, ranked lists cut at `top` entries. Returns 0 when written, 1 when the stream failed.
int WriteHtmlReport(const ReportData& data, std::size_t top, std::ostream& out);

// The same into a file, replacing its content. Returns 0 when written and closed, 1 otherwise.
int WriteHtmlReport(const ReportData& data, std::size_t top, const std::filesystem::path& path);

// The report into g_szExportPath (opened under g_csExportPath), as the desktop's export writes it, with
// the ranked lists of the chart page's length. Returns 0 when written, 1 otherwise. Worker thread.
int WriteExportedHtmlReport(const ReportData& data);

// The export a chosen file name asks for: EXPORT_HTML for a name ending in ".html" or ".htm" (any
// case), else EXPORT_CSV.
int ExportFormatOf(const std::filesystem::path& path);

// Appends UTF-8 text escaped for HTML element content and quoted attribute values.
void AppendHtmlText(std::string& out, std::string_view utf8);
