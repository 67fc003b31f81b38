// SPDX-License-Identifier: GPL-3.0-or-later
// The process-wide state shared by the window and the analysis worker.
#include "core/RunRecords.h"

MainWindowSink* g_hMainWnd = nullptr;
std::mutex g_csAnalyse;
std::atomic<int> g_bStopAnalyse{0};
std::atomic<int> g_bExport{0};
std::atomic<int> g_nExportFormat{EXPORT_CSV};
std::filesystem::path g_szExportPath;
std::mutex g_csExportPath;
std::shared_ptr<WorkerHandle> g_hAnalyseThread;

void PostToMainWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (MainWindowSink* sink = g_hMainWnd) {
        sink->Post(message, wParam, lParam);
    }
}

void WorkerHandle::MarkEnded() {
    {
        std::lock_guard lock(m_mutex);
        m_bEnded = true;
    }
    m_ended.notify_all();
}

bool WorkerHandle::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [this] { return m_bEnded; });
}

bool WorkerHandle::HasEnded() {
    std::lock_guard lock(m_mutex);
    return m_bEnded;
}
