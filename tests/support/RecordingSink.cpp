// SPDX-License-Identifier: GPL-3.0-or-later
// The recording main-window sink of the tests.
#include "tests/support/RecordingSink.h"

#include "core/ChartScript.h"

std::ostream& operator<<(std::ostream& out, const PostedMessage& posted) {
    const char* name = posted.message == WM_ANALYSE_PROGRESS ? "PROGRESS"
                       : posted.message == WM_ANALYSE_FOLDER ? "FOLDER"
                       : posted.message == WM_ANALYSE_DONE   ? "DONE"
                                                             : "?";
    return out << name << "(" << posted.wParam << "," << posted.lParam << ")";
}

namespace testsupport {

void RecordingSink::SetHook(Hook hook) {
    const std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void RecordingSink::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    const Posted posted{message, wParam, lParam};
    Hook hook;
    {
        const std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    // Outside the lock: the hook may take a while (it changes files) and must not block Messages().
    if (hook) {
        hook(posted);
    }
    std::string script;
    if (m_takeScripts && message == WM_ANALYSE_DONE) {
        if (const std::unique_ptr<std::u16string> taken = g_chartScriptSlot.Take()) {
            script = ChartScriptToUtf8(*taken);
        }
    }
    const std::lock_guard lock(m_mutex);
    m_posted.push_back(posted);
    if (message == WM_ANALYSE_DONE) {
        ++m_done;
        if (m_takeScripts) {
            m_scripts.push_back(std::move(script));
        }
    }
    m_changed.notify_all();
}

std::vector<Posted> RecordingSink::Messages() {
    const std::lock_guard lock(m_mutex);
    return m_posted;
}

std::vector<std::string> RecordingSink::Scripts() {
    const std::lock_guard lock(m_mutex);
    return m_scripts;
}

bool RecordingSink::WaitForDone(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_done >= count; });
}

} // namespace testsupport
