// SPDX-License-Identifier: GPL-3.0-or-later
// The main window of tests that run the analysis: records every message the worker posts, in posting
// order, can act on the worker's thread before a message is recorded (to change a store at a known
// row of the walk), and can take each run's chart script as the run ends.
#pragma once

#include "core/RunRecords.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// "PROGRESS(rows,row)", "FOLDER(direction,0)", "DONE(type,0)": how a test failure shows a message.
// Beside PostedMessage, so that GoogleTest finds it.
std::ostream& operator<<(std::ostream& out, const PostedMessage& posted);

namespace testsupport {

using Posted = PostedMessage;

class RecordingSink : public MainWindowSink {
public:
    // With Take, the sink takes the run's chart script out of the slot at WM_ANALYSE_DONE, on the
    // worker's thread, before a later run could replace it (see Scripts()).
    enum class ChartScripts { Leave, Take };
    explicit RecordingSink(ChartScripts scripts = ChartScripts::Leave) : m_takeScripts(scripts == ChartScripts::Take) {}

    // Runs on the posting thread (the worker) with every message before it is recorded.
    using Hook = std::function<void(const Posted&)>;
    void SetHook(Hook hook);

    void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

    std::vector<Posted> Messages();
    // The chart script of each run that ended, as UTF-8 ("" when the slot was empty); with Take only.
    std::vector<std::string> Scripts();
    // True when the sink has seen this many WM_ANALYSE_DONE within the limit.
    bool WaitForDone(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30));

private:
    const bool m_takeScripts;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Hook m_hook;
    std::vector<Posted> m_posted;
    std::vector<std::string> m_scripts;
    std::size_t m_done = 0;
};

} // namespace testsupport
