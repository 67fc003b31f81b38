// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis run: one worker thread per request that opens the store, walks its two folders, writes
// the outputs and tells the window it has finished. Runs never overlap: each holds g_csAnalyse.
#pragma once

#include "core/RunRecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Starts a worker for the period [start, end] (local, inclusive; both 0: the whole period) and the
// type, stores its handle in g_hAnalyseThread and returns it. It does not look at a run under way: the
// new worker waits for g_csAnalyse. A handle always means that one WM_ANALYSE_DONE will come: when no
// thread can be started the request is freed, WM_ANALYSE_DONE is posted at once, g_hAnalyseThread keeps
// the worker it held (closing still waits for it) and the handle returned has already ended. Null
// (the request could not be allocated) means nothing was started and no WM_ANALYSE_DONE will come.
// Window thread.
std::shared_ptr<WorkerHandle> StartAnalysis(FileTime start, FileTime end, AnalysisType type);

// What LastExportResult gives when the last run wrote no CSV export (none was asked for, or type 0).
constexpr int kNoExportWritten = -1;

// How the CSV export of the last run that ended went: 0 written, 1 not written (also when it failed in
// an unexpected way), kNoExportWritten when that run wrote none. The run itself ignores the result;
// the command-line report exits with a failure for it. Exact once that run's worker has ended.
int LastExportResult();

// How the last run that ended went, for the programs to tell the user.
struct RunResult {
    enum class End {
        Whole,   // every message of both folders was looked at
        Stopped, // g_bStopAnalyse ended a walk: the counts are partial
        Failed,  // a walk failed part-way: no export was written, nor any summary cache section of it
    };
    End end = End::Whole;
    std::string failure;       // Failed: why, in one line for the user (UTF-8)
    std::uint64_t counted = 0; // messages counted into the tallies
    bool storeOpened = false;  // the store opened (else the run is the empty one of no store)
};

// The result of the last run that posted WM_ANALYSE_DONE; stored before that message is posted, so
// its handler reads the result of its own run. Any thread.
RunResult LastRunResult();

// The worker routine; owns the request. Returns 0.
int AnalysisThreadProc(std::unique_ptr<AnalysisRequest> request);

// What a worker thread runs: the whole run, with the request it owns.
using WorkerRoutine = std::function<void()>;

// Starts a detached thread that runs the routine; false when no thread could be started, and then the
// routine is never run (the run's request stays the caller's). The default uses std::thread.
using WorkerStarter = std::function<bool(WorkerRoutine routine)>;

// Replaces how StartAnalysis starts its threads (tests of a thread that cannot be started); null
// restores the default. Window thread, while no StartAnalysis is under way.
void SetWorkerStarter(WorkerStarter starter);
