// SPDX-License-Identifier: GPL-3.0-or-later
// The report's message queue between the worker and the main thread.
#include "ReportSink.h"

void ReportSink::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    {
        const std::lock_guard lock(m_mutex);
        if (message == WM_ANALYSE_PROGRESS && !m_queue.empty() && m_queue.back().message == WM_ANALYSE_PROGRESS) {
            m_queue.back() = {message, wParam, lParam};
            return;
        }
        m_queue.push_back({message, wParam, lParam});
    }
    if (message != WM_ANALYSE_PROGRESS) {
        m_posted.notify_one();
    }
}

bool ReportSink::Take(PostedMessage& posted, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_posted.wait_for(lock, limit, [this] { return !m_queue.empty(); })) {
        return false;
    }
    posted = m_queue.front();
    m_queue.pop_front();
    return true;
}
