// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers for the core tests: instants from calendar fields, mail records, and a fixture that
// leaves the process-wide tally tables and chart slot empty around each test.
#pragma once

#include "base/CalendarTime.h"
#include "core/ChartScript.h"
#include "core/RunRecords.h"
#include "core/TallyTables.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Readable fields in test names and failure messages, in place of a byte dump.
inline void PrintTo(const SystemTime& fields, std::ostream* out) {
    *out << fields.wYear << "-" << fields.wMonth << "-" << fields.wDay << "T" << fields.wHour << ":" << fields.wMinute
         << ":" << fields.wSecond << "." << fields.wMilliseconds << "/dow" << fields.wDayOfWeek;
}

inline SystemTime Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0) {
    return MakeSystemTime(year, month, day, hour, minute, second, millisecond);
}

// The instant of valid fields; fails the test for invalid ones.
inline FileTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int millisecond = 0) {
    FileTime instant = 0;
    EXPECT_TRUE(FieldsToInstant(Fields(year, month, day, hour, minute, second, millisecond), instant))
        << year << "-" << month << "-" << day;
    return instant;
}

inline MailRecord SentMail(FileTime time, std::u16string receiverName) {
    MailRecord mail;
    mail.direction = MAIL_SENT;
    mail.time = time;
    mail.receiverName = std::move(receiverName);
    return mail;
}

inline MailRecord ReceivedMail(FileTime time, std::u16string senderAddress, std::u16string senderName = {}) {
    MailRecord mail;
    mail.direction = MAIL_RECEIVED;
    mail.time = time;
    mail.senderAddress = std::move(senderAddress);
    mail.senderName = std::move(senderName);
    return mail;
}

// Narrow test text to UTF-16 (ASCII only).
inline std::u16string U16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class TallyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetTallies();
        g_chartScriptSlot.Store(nullptr);
    }
    void TearDown() override {
        ResetTallies();
        g_chartScriptSlot.Store(nullptr);
    }

    // Builds the script and returns it as UTF-8, emptying the slot.
    static std::string Script(FileTime start, FileTime end, AnalysisType type) {
        EXPECT_EQ(BuildChartScript(start, end, type), 0);
        auto script = g_chartScriptSlot.Take();
        EXPECT_NE(script, nullptr);
        return script ? ChartScriptToUtf8(*script) : std::string();
    }
};
