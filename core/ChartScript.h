// SPDX-License-Identifier: GPL-3.0-or-later
// The chart data script: the seven JavaScript arrays that the chart page draws, built from the tally
// tables at the end of a run and held in ChartScriptSlot until the chart server serves it once.
#pragma once

#include "base/Utf.h"
#include "core/RunRecords.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Builds the script for the run's bounds and type and stores it in g_chartScriptSlot. Returns 1 for
// type 0 (slot untouched), else 0. Worker thread, inside g_csAnalyse.
int BuildChartScript(FileTime start, FileTime end, AnalysisType type);

// The label of one contact in the script (cut at "@" and 20 units, quotes removed, escaped).
std::u16string MakeContactLabel(std::u16string_view address);

// The one holder of the last run's script. Store and Take only swap the pointer under the lock.
class ChartScriptSlot {
public:
    // Replaces (and releases) whatever the slot held; null empties it.
    void Store(std::unique_ptr<std::u16string> script);
    // The script with its ownership, or null when the slot is empty; the slot is empty afterwards.
    std::unique_ptr<std::u16string> Take();

private:
    std::mutex m_lock;
    std::unique_ptr<std::u16string> m_script;
};

extern ChartScriptSlot g_chartScriptSlot;

// The script's bytes as the chart server and the command-line report send them: UTF-8, with no
// terminating NUL. The name its callers know for the program's one UTF-16 to UTF-8 conversion.
inline std::string ChartScriptToUtf8(std::u16string_view script) {
    return Utf16ToUtf8(script);
}
