// SPDX-License-Identifier: GPL-3.0-or-later
// The worker of an analysis run and how it is started.
#include "core/AnalysisRun.h"

#include "Util/Log.h"
#include "core/ChartScript.h"
#include "core/ConversationTally.h"
#include "core/CsvExport.h"
#include "core/HtmlReport.h"
#include "core/InsightTally.h"
#include "core/MAPIEx.h"
#include "core/OutLookHelper.h"
#include "core/ReportData.h"
#include "core/TallyTables.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace {

// What one worker thread is handed: its request, and the handle it marks when it is done.
struct WorkerStart {
    std::unique_ptr<AnalysisRequest> request;
    std::shared_ptr<WorkerHandle> handle;
};

// Runs on the worker thread and owns the block from here on.
void WorkerMain(WorkerStart* block) {
    std::unique_ptr<WorkerStart> start(block);
    const std::shared_ptr<WorkerHandle> handle = std::move(start->handle);
    AnalysisThreadProc(std::move(start->request));
    start.reset();
    // Last: whoever waits for the handle may tear the process down as soon as it is marked.
    handle->MarkEnded();
}

bool StartStdThread(WorkerRoutine routine) {
    try {
        std::thread(std::move(routine)).detach();
        return true;
    } catch (const std::exception&) {
        // std::system_error when the system refuses a thread, std::bad_alloc when its state cannot be
        // allocated; either way the routine never ran.
        return false;
    }
}

std::atomic<int> g_nLastExportResult{kNoExportWritten};

std::mutex g_resultLock;
RunResult g_lastRunResult;

WorkerStarter& Starter() {
    static WorkerStarter starter;
    return starter;
}

std::u16string Widen(const char* text) {
    std::u16string wide;
    for (; text != nullptr && *text != '\0'; ++text) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

} // namespace

void SetWorkerStarter(WorkerStarter starter) {
    Starter() = std::move(starter);
}

std::shared_ptr<WorkerHandle> StartAnalysis(FileTime start, FileTime end, AnalysisType type) {
    std::unique_ptr<WorkerStart> block(new (std::nothrow) WorkerStart);
    if (block) {
        block->request.reset(new (std::nothrow) AnalysisRequest{});
        try {
            block->handle = std::make_shared<WorkerHandle>();
        } catch (const std::bad_alloc&) {
            block->handle = nullptr;
        }
    }
    if (!block || !block->request || !block->handle) {
        // No worker without a request; the caller learns it from the null handle.
        return nullptr;
    }
    block->request->start = start;
    block->request->end = end;
    block->request->type = type;
    const std::shared_ptr<WorkerHandle> handle = block->handle;

    // The routine only takes the block when it runs; until the start succeeded, it stays ours.
    WorkerRoutine routine = [start = block.get()] { WorkerMain(start); };
    const bool started = Starter() ? Starter()(std::move(routine)) : StartStdThread(std::move(routine));
    if (!started) {
        // The block still belongs to us: free the request, and tell the window the run is over. The
        // worker handle of an earlier run stays in g_hAnalyseThread so that closing still waits for it.
        block.reset();
        PostToMainWindow(WM_ANALYSE_DONE, static_cast<std::uintptr_t>(type), 0);
        handle->MarkEnded();
        return handle;
    }
    block.release(); // now the worker's
    g_hAnalyseThread = handle;
    return handle;
}

int LastExportResult() {
    return g_nLastExportResult.load();
}

RunResult LastRunResult() {
    const std::lock_guard lock(g_resultLock);
    return g_lastRunResult;
}

int AnalysisThreadProc(std::unique_ptr<AnalysisRequest> request) {
    const std::lock_guard lock(g_csAnalyse);
    const AnalysisRequest run = request ? *request : AnalysisRequest{};
    // Decided once, before the walk: the extended tally cannot be counted for half a run.
    const bool insights = g_bInsights.load() != 0 || (g_bExport.load() != 0 && g_nExportFormat.load() == EXPORT_HTML);
    g_bInsightRun = insights;
    g_insights.Clear();
    g_conversations.Clear();
    g_reportDataSlot.Store(nullptr);
    ResetWalkOutcome();
    const std::uint64_t countedBefore = GetWalkTotals().counted;
    bool storeOpened = false;
    try {
        storeOpened = InitMailStore() == 1;
        AnalyseMailFolders(run.start, run.end, run.type);
    } catch (const std::bad_alloc&) {
        // The store layer reports by return codes; this keeps a stray exception from ending the
        // process, and the run from passing for a whole one.
        NoteWalkFailure("memory ran out while the mail store was read");
        LOG_AT(u"AnalyseMailFolders failed: out of memory");
    } catch (const std::exception& error) {
        NoteWalkFailure(std::string("the mail store could not be read: ") + error.what());
        LOG_AT(u"AnalyseMailFolders failed: " + Widen(error.what()));
    } catch (...) {
        NoteWalkFailure("the mail store could not be read");
        LOG_AT(u"AnalyseMailFolders failed");
    }
    // A transfer the store says was cut (a network store) fails the run even where the walk took it
    // for a folder that ran out.
    if (const std::optional<mailstore::StoreProblem> problem = mailstore::PeekStoreProblem();
        problem && problem->duringTransfer && CurrentWalkOutcome().failure.empty()) {
        NoteWalkFailure(problem->message);
    }
    // Before the store goes: a failed walk's folders write nothing to the summary cache as they close.
    RunResult result;
    result.storeOpened = storeOpened;
    result.failure = CurrentWalkOutcome().failure;
    result.end = !result.failure.empty()        ? RunResult::End::Failed
                 : CurrentWalkOutcome().stopped ? RunResult::End::Stopped
                                                : RunResult::End::Whole;
    m_pMAPIMgr.reset();
    result.counted = GetWalkTotals().counted - countedBefore;
    if (result.end == RunResult::End::Failed) {
        std::u16string message = u"The run failed: ";
        mailstore::AppendUtf8AsUtf16(result.failure, message, message.size() + result.failure.size());
        LOG_AT(message);
    }
    // Each output in its own guard: an export that fails in any way still leaves this run's chart script.
    g_nLastExportResult.store(kNoExportWritten);
    try {
        // Read once, after the walk: an export asked for during the run applies to this run. An HTML
        // export asked for during the run still gets its charts and tables of what was counted.
        const bool htmlExport = g_bExport.load() != 0 && g_nExportFormat.load() == EXPORT_HTML;
        std::unique_ptr<ReportData> report;
        if ((insights || htmlExport) && run.type != 0) {
            report = BuildReportData(run.start, run.end, run.type);
            // The desktop's HTML export names the store as quillet-report's reports do.
            NameReportStores(*report);
        }
        if (g_bExport.load() != 0 && run.type != 0 && result.end == RunResult::End::Failed) {
            // The counts of a failed run are not the period's: no file passes them off as such.
            g_nLastExportResult.store(1);
        } else if (g_bExport.load() != 0 && run.type != 0) {
            if (htmlExport) {
                g_nLastExportResult.store(report ? WriteExportedHtmlReport(*report) : 1);
            } else {
                g_nLastExportResult.store(WriteCsvExport(run.type));
            }
        }
        g_reportDataSlot.Store(std::move(report));
    } catch (const std::exception& error) {
        g_nLastExportResult.store(1);
        LOG_AT(u"WriteCsvExport failed: " + Widen(error.what()));
    } catch (...) {
        g_nLastExportResult.store(1);
        LOG_AT(u"WriteCsvExport failed");
    }
    try {
        BuildChartScript(run.start, run.end, run.type);
    } catch (const std::exception& error) {
        LOG_AT(u"BuildChartScript failed: " + Widen(error.what()));
    } catch (...) {
        LOG_AT(u"BuildChartScript failed");
    }
    {
        const std::lock_guard resultLock(g_resultLock);
        g_lastRunResult = std::move(result);
    }
    PostToMainWindow(WM_ANALYSE_DONE, static_cast<std::uintptr_t>(run.type), 0);
    request.reset();
    ResetTallies();
    g_insights.Clear();
    g_conversations.Clear();
    return 0;
}
