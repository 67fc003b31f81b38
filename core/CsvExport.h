// SPDX-License-Identifier: GPL-3.0-or-later
// The CSV export of one run's tallies.
#pragma once

#include "core/RunRecords.h"

#include <ostream>

// Writes the export to g_szExportPath (opened under g_csExportPath), replacing the file's content.
// Returns 0 when the file was written and closed, 1 when it could not be opened or a write failed.
// Worker thread, inside g_csAnalyse.
int WriteCsvExport(AnalysisType type);

// Why the last WriteCsvExport(type) to the export path failed, as an errno value; 0 after one that
// wrote its file. Any thread.
int LastExportErrno();

// The same bytes into a stream; 1 when the stream is in a failed state afterwards.
int WriteCsvExport(AnalysisType type, std::ostream& out);
