// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-report's message queue: posting order kept, waiting progress merged so the queue stays short
// on a walk of any size, and only the folder and done messages wake a waiting reader.
#include "ReportSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<PostedMessage> TakeAll(ReportSink& sink) {
    std::vector<PostedMessage> taken;
    PostedMessage posted;
    while (sink.Take(posted, std::chrono::milliseconds(0))) {
        taken.push_back(posted);
    }
    return taken;
}

TEST(ReportSink, KeepsThePostingOrderAndOnlyTheLatestOfWaitingProgress) {
    ReportSink sink;
    sink.Post(WM_ANALYSE_FOLDER, MAIL_SENT, 0);
    for (std::intptr_t row = 1; row <= 100000; ++row) {
        sink.Post(WM_ANALYSE_PROGRESS, 100000, row);
    }
    sink.Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
    sink.Post(WM_ANALYSE_PROGRESS, 2, 1);
    sink.Post(WM_ANALYSE_PROGRESS, 2, 2);
    sink.Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);

    const std::vector<PostedMessage> taken = TakeAll(sink);
    ASSERT_EQ(taken.size(), 5u);
    const std::vector<std::vector<std::intptr_t>> expected = {
        {WM_ANALYSE_FOLDER, MAIL_SENT, 0}, {WM_ANALYSE_PROGRESS, 100000, 100000}, {WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0},
        {WM_ANALYSE_PROGRESS, 2, 2},       {WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0},
    };
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(static_cast<std::intptr_t>(taken[i].message), expected[i][0]) << i;
        EXPECT_EQ(static_cast<std::intptr_t>(taken[i].wParam), expected[i][1]) << i;
        EXPECT_EQ(taken[i].lParam, expected[i][2]) << i;
    }

    // Progress taken already is not merged into: each later one is seen.
    sink.Post(WM_ANALYSE_PROGRESS, 3, 1);
    ASSERT_EQ(TakeAll(sink).size(), 1u);
    sink.Post(WM_ANALYSE_PROGRESS, 3, 2);
    const std::vector<PostedMessage> later = TakeAll(sink);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].lParam, 2);
}

TEST(ReportSink, FolderAndDoneWakeAWaitingReaderAndProgressIsFoundWhenItLooks) {
    ReportSink sink;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.Post(WM_ANALYSE_DONE, ANALYSE_BY_YEAR, 0);
    });
    PostedMessage posted;
    const auto before = std::chrono::steady_clock::now();
    // Without the wake-up the wait would last its whole limit.
    ASSERT_TRUE(sink.Take(posted, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(posted.message, WM_ANALYSE_DONE);
    poster.join();

    sink.Post(WM_ANALYSE_PROGRESS, 4, 1);
    ASSERT_TRUE(sink.Take(posted, std::chrono::milliseconds(10)));
    EXPECT_EQ(posted.message, WM_ANALYSE_PROGRESS);
    EXPECT_FALSE(sink.Take(posted, std::chrono::milliseconds(10)));
}

} // namespace
