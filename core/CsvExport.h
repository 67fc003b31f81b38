// The CSV export of one run's tallies.
#pragma once

#include "core/RunRecords.h"

#include <ostream>

// Writes the export to g_szExportPath (read under g_csExportPath). Returns 0 when the file was written
// and closed, 1 when it could not be opened. Worker thread, inside g_csAnalyse.
int WriteCsvExport(AnalysisType type);

// The same bytes into a stream.
int WriteCsvExport(AnalysisType type, std::ostream& out);
