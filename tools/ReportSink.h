// SPDX-License-Identifier: GPL-3.0-or-later
// The main window of the command-line report: the worker posts into a queue, and the program's main
// thread takes the messages out in posting order.
#pragma once

#include "core/RunRecords.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// The report only draws the latest progress of a folder, at most ten times a second. So that a walk of
// a million messages neither wakes the reader a million times nor fills the queue while the reader is
// slow, a progress message replaces a progress message still waiting right before it, and only the
// other messages wake the reader; a reader that waits with a limit finds the progress when it looks.
class ReportSink : public MainWindowSink {
public:
    // Worker thread; never waits for the reader.
    void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
    // The oldest message not yet taken, waiting up to the limit; false when none came.
    bool Take(PostedMessage& posted, std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<PostedMessage> m_queue;
};
