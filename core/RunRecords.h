// SPDX-License-Identifier: GPL-3.0-or-later
// The records and process-wide state that the window, the analysis worker, the folder walk, the tally
// tables and the report writers share.
#pragma once

#include "base/CalendarTime.h"
#include "base/MailText.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

using AnalysisType = std::int32_t;
constexpr AnalysisType ANALYSE_BY_YEAR = 1;
constexpr AnalysisType ANALYSE_BY_MONTH = 2;
constexpr AnalysisType ANALYSE_BY_DAY = 4;
constexpr AnalysisType ANALYSE_BY_HOUR = 5;

using MailDirection = std::int32_t;
constexpr MailDirection MAIL_SENT = 1;
constexpr MailDirection MAIL_RECEIVED = 2;
// A run over every folder: a folder other than the Sent folder, whose messages are sent when their
// sender is one of the user's addresses and received otherwise (WM_ANALYSE_FOLDER's wParam for a folder
// other than the Sent folder and the Inbox; a record's direction is always one of the two above).
constexpr MailDirection MAIL_BY_SENDER = 3;

struct AnalysisRequest {
    FileTime start = 0; // local, inclusive; start and end both 0: the whole period
    FileTime end = 0;   // local, inclusive
    AnalysisType type = 0;
};

struct MailRecord {
    MailDirection direction = 0;
    FileTime time = 0; // delivery time, local; 0 when the message has none
    std::u16string senderName;
    std::u16string senderAddress;
    std::u16string receiverName;
    std::u16string receiverAddress;
};

constexpr std::uint32_t WM_USER = 0x0400;
constexpr std::uint32_t WM_ANALYSE_PROGRESS = WM_USER + 2; // wParam rows in the folder, lParam 1-based row
constexpr std::uint32_t WM_ANALYSE_FOLDER = WM_USER + 3;   // wParam MailDirection of the folder, lParam below
constexpr std::uint32_t WM_ANALYSE_DONE = WM_USER + 4;     // wParam the run's AnalysisType, lParam 0

// WM_ANALYSE_FOLDER's lParam: 0 in a run over one store; in a run over several, which store the
// folder belongs to (from 1) and how many the run reads, so that progress can tell "store 2 of 3".
constexpr std::intptr_t FolderStoreParam(std::size_t position, std::size_t count) {
    return count > 1 ? static_cast<std::intptr_t>((position << 16) | (count & 0xFFFF)) : 0;
}
constexpr std::size_t FolderStorePosition(std::intptr_t lParam) {
    return static_cast<std::size_t>(lParam) >> 16;
}
constexpr std::size_t FolderStoreCount(std::intptr_t lParam) {
    return static_cast<std::size_t>(lParam) & 0xFFFF;
}

// Where the worker's messages go. Post must not wait for the receiver; the receiver handles the
// messages in posting order on its own thread.
class MainWindowSink {
public:
    virtual ~MainWindowSink() = default;
    virtual void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

// One message as a sink that queues or records them keeps it.
struct PostedMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    friend bool operator==(const PostedMessage&, const PostedMessage&) = default;
};

// Set once before the first run starts; the worker only reads it.
extern MainWindowSink* g_hMainWnd;

// Posts to g_hMainWnd; drops the message when no sink is set.
void PostToMainWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

// Held by a worker for its whole run, so runs never overlap.
extern std::mutex g_csAnalyse;

// Written by the window's thread, polled by the worker.
extern std::atomic<int> g_bStopAnalyse;
extern std::atomic<int> g_bExport;

// What an export writes: the CSV file, or the HTML report of the same run. Written by the window's
// thread before it sets g_bExport, read by the worker.
constexpr int EXPORT_CSV = 0;
constexpr int EXPORT_HTML = 1;
extern std::atomic<int> g_nExportFormat;

// Path of the CSV export; copied and read under g_csExportPath only.
extern std::filesystem::path g_szExportPath;
extern std::mutex g_csExportPath;

// The end of one worker thread, which the window can wait for with a time limit.
class WorkerHandle {
public:
    void MarkEnded();
    // True when the worker ended within the limit.
    bool WaitFor(std::chrono::milliseconds limit);
    bool HasEnded();

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_bEnded = false;
};

// The most recently started worker; replaced by every StartAnalysis. Window thread only.
extern std::shared_ptr<WorkerHandle> g_hAnalyseThread;
