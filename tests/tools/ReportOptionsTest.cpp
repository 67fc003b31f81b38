// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-report's pieces in process: the date-time forms it accepts, how each period option becomes
// the run's start, end and type at a fixed now, and the progress bar's line at any terminal width.
#include "ReportOptions.h"
#include "ProgressBar.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

SystemTime Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int millisecond = 0) {
    SystemTime fields = MakeSystemTime(year, month, day, hour, minute, second, millisecond);
    FileTime instant = 0;
    EXPECT_TRUE(FieldsToInstant(fields, instant));
    EXPECT_TRUE(InstantToFields(instant, fields)); // with its day of week
    return fields;
}

FileTime Instant(const SystemTime& fields) {
    FileTime instant = 0;
    EXPECT_TRUE(FieldsToInstant(fields, instant));
    return instant;
}

class FixedClock : public Clock {
public:
    explicit FixedClock(SystemTime now) : m_now(now) {}
    SystemTime LocalNow() const override { return m_now; }

private:
    SystemTime m_now;
};

TEST(ReportTime, AcceptsTheDateAndDateTimeFormsOnly) {
    struct Case {
        const char* text;
        bool valid;
        SystemTime fields;
    };
    const std::vector<Case> cases = {
        {"2013-08-25", true, Fields(2013, 8, 25)},
        {"2013-08-25T10:05", true, Fields(2013, 8, 25, 10, 5)},
        {"2013-08-25T10:05:07", true, Fields(2013, 8, 25, 10, 5, 7)},
        {"2013-08-25T10:05:07.250", true, Fields(2013, 8, 25, 10, 5, 7, 250)},
        {"2012-02-29", true, Fields(2012, 2, 29)},
        {"1601-01-01", true, Fields(1601, 1, 1)},
        {"2013-02-29", false, {}},
        {"1600-12-31", false, {}},
        {"2013-8-25", false, {}},
        {"2013-08-25T10", false, {}},
        {"2013-08-25 10:05", false, {}},
        {"2013-08-25T10:05:07.25", false, {}},
        {"2013-08-25T10:05:07.2500", false, {}},
        {"2013-08-25T24:00", false, {}},
        {"2013-08-25T23:60", false, {}},
        {"2013-08-25T10:05Z", false, {}},
        {"2013-08-25x", false, {}},
        {"", false, {}},
        {"yesterday", false, {}},
    };
    for (const Case& test : cases) {
        SystemTime parsed;
        EXPECT_EQ(ParseLocalTime(test.text, parsed), test.valid) << test.text;
        if (test.valid) {
            EXPECT_EQ(parsed, test.fields) << test.text;
        }
    }
}

struct PeriodCase {
    std::vector<std::string> args;
    SystemTime now;
    FileTime start;
    FileTime end;
    AnalysisType type;
};

int Parse(std::vector<std::string> args, const SystemTime& now, ReportOptions& options, std::string& err) {
    args.insert(args.begin(), "quillet-report");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream errors;
    const FixedClock clock(now);
    const int code = ParseReportOptions(static_cast<int>(argv.size()), argv.data(), clock, options, out, errors);
    err = errors.str();
    return code;
}

TEST(ReportPeriods, EachOptionGivesTheBoundsAndTypeOfTheDesktopsStart) {
    const SystemTime monday = Fields(2013, 8, 26, 14, 35, 20, 125);
    const SystemTime first = Fields(2013, 9, 1, 10, 0);
    const FileTime lastTick = kTicksPerMillisecond - 1;
    const std::vector<PeriodCase> cases = {
        {{}, monday, Instant(Fields(2013, 8, 20)), Instant(monday), ANALYSE_BY_DAY},
        {{"--week"}, monday, Instant(Fields(2013, 8, 20)), Instant(monday), ANALYSE_BY_DAY},
        {{"--whole"}, monday, 0, 0, ANALYSE_BY_YEAR},
        {{"--month"}, first, Instant(Fields(2013, 9, 1)), Instant(first), ANALYSE_BY_DAY},
        {{"--month"}, monday, Instant(Fields(2013, 8, 1)), Instant(monday), ANALYSE_BY_DAY},
        {{"--today"}, monday, Instant(Fields(2013, 8, 26)), Instant(monday), ANALYSE_BY_HOUR},
        {{"--today", "--now", "2013-08-26T00:20"},
         monday,
         Instant(Fields(2013, 8, 26)),
         Instant(Fields(2013, 8, 26, 0, 20)),
         ANALYSE_BY_HOUR},
        {{"--week", "--now", "2013-09-01T10:00"}, monday, Instant(Fields(2013, 8, 26)), Instant(first), ANALYSE_BY_DAY},
        {{"--from", "2013-08-26T08:00", "--to", "2013-08-26T09:00"},
         monday,
         Instant(Fields(2013, 8, 26, 8)),
         Instant(Fields(2013, 8, 26, 9)),
         ANALYSE_BY_HOUR},
        // A date alone: --from is the day's start, --to its end, so one date is one day by hour.
        {{"--from", "2026-06-15", "--to", "2026-06-15"},
         monday,
         Instant(Fields(2026, 6, 15)),
         Instant(Fields(2026, 6, 15, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_HOUR},
        {{"--from", "2026-06-15T12:00", "--to", "2026-06-15"},
         monday,
         Instant(Fields(2026, 6, 15, 12)),
         Instant(Fields(2026, 6, 15, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_HOUR},
        {{"--from", "2013-01-01", "--to", "2013-03-01T23:59"},
         monday,
         Instant(Fields(2013, 1, 1)),
         Instant(Fields(2013, 3, 1, 23, 59)),
         ANALYSE_BY_DAY}, // 59 whole days
        {{"--from", "2013-01-01", "--to", "2013-03-01"},
         monday,
         Instant(Fields(2013, 1, 1)),
         Instant(Fields(2013, 3, 1, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_DAY}, // 59
        {{"--from", "2013-01-01", "--to", "2013-03-02"},
         monday,
         Instant(Fields(2013, 1, 1)),
         Instant(Fields(2013, 3, 2, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_MONTH}, // 60
        {{"--from", "2013-01-01", "--to", "2014-12-31"},
         monday,
         Instant(Fields(2013, 1, 1)),
         Instant(Fields(2014, 12, 31, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_MONTH}, // 729
        {{"--from", "2013-01-01", "--to", "2015-01-01"},
         monday,
         Instant(Fields(2013, 1, 1)),
         Instant(Fields(2015, 1, 1, 23, 59, 59, 999)) + lastTick,
         ANALYSE_BY_YEAR}, // 730
    };
    for (const PeriodCase& test : cases) {
        ReportOptions options;
        std::string err;
        std::string shown;
        for (const std::string& arg : test.args) {
            shown += arg + " ";
        }
        ASSERT_EQ(Parse(test.args, test.now, options, err), -1) << shown << err;
        EXPECT_EQ(options.request.start, test.start) << shown;
        EXPECT_EQ(options.request.end, test.end) << shown;
        EXPECT_EQ(options.request.type, test.type) << shown;
    }
}

TEST(ReportPeriods, AFromAfterItsToIsRefusedWithTheDesktopsText) {
    ReportOptions options;
    std::string err;
    EXPECT_EQ(
        Parse({"--from", "2013-08-26T10:00:00.001", "--to", "2013-08-26T10:00"}, Fields(2013, 8, 26), options, err),
        kExitFailed);
    // The desktop's text, after the program's name as every error line has it.
    EXPECT_EQ(err, "quillet-report: Time range seems incorrect\n");
}

TEST(ReportOptionsParse, TakesTheStoreAndTheOutputs) {
    ReportOptions options;
    std::string err;
    ASSERT_EQ(Parse({"--store", "mbox:/m/in,/m/sent", "--script", "-", "--csv", "out.csv", "--quiet"},
                    Fields(2013, 8, 26), options, err),
              -1)
        << err;
    ASSERT_EQ(options.stores.size(), 1u);
    EXPECT_EQ(options.stores[0].kind, mailstore::StoreLocation::Kind::Mbox);
    EXPECT_EQ(options.stores[0].root, "/m/in");
    EXPECT_EQ(options.stores[0].sent, "/m/sent");
    EXPECT_EQ(options.scriptPath, std::filesystem::path("-"));
    EXPECT_EQ(options.csvPath, std::filesystem::path("out.csv"));
    EXPECT_TRUE(options.quiet);
    EXPECT_FALSE(options.findStore);
}

TEST(ReportOptionsParse, TakesSeveralStoresInOrderAndRefusesOneNamedTwice) {
    ReportOptions options;
    std::string err;
    ASSERT_EQ(Parse({"--store", "maildir:/a", "--store", "mbox:/m/in,/m/sent", "--store", "imap://me@example.org",
                     "--ca-file", "ca.pem", "--whole"},
                    Fields(2013, 8, 26), options, err),
              -1)
        << err;
    ASSERT_EQ(options.stores.size(), 3u);
    EXPECT_EQ(options.stores[0].kind, mailstore::StoreLocation::Kind::Maildir);
    EXPECT_EQ(options.stores[1].kind, mailstore::StoreLocation::Kind::Mbox);
    EXPECT_EQ(options.stores[2].kind, mailstore::StoreLocation::Kind::Imap);
    EXPECT_EQ(options.stores[2].imap.caFile, "ca.pem");
    EXPECT_EQ(options.stores[0].imap.caFile, "");

    // One --store takes one location: a second word is no second store.
    ReportOptions extra;
    EXPECT_EQ(Parse({"--store", "maildir:/a", "maildir:/b"}, Fields(2013, 8, 26), extra, err), kExitUsage);

    ReportOptions twice;
    err.clear();
    EXPECT_EQ(Parse({"--store", "maildir:/a", "--store", "maildir:/a"}, Fields(2013, 8, 26), twice, err), kExitUsage);
    EXPECT_NE(err.find("maildir:/a is named twice"), std::string::npos) << err;
}

TEST(ProgressBarLine, FitsAnyTerminalWidthAndShowsFolderPercentAndRate) {
    for (const std::size_t columns : {8u, 20u, 40u, 60u, 80u, 132u, 400u}) {
        const std::string line = ProgressBar::Render("Inbox", 200, 50, 1234.4, columns);
        EXPECT_LT(line.size(), columns) << columns;
        if (columns >= 60) {
            EXPECT_EQ(line.rfind("Inbox  [", 0), 0u) << line;
            EXPECT_NE(line.find("  25%  50/200  1234 msg/s"), std::string::npos) << line;
        }
    }
    EXPECT_NE(ProgressBar::Render("Sent", 0, 0, 0, 80).find("   0%  0/0"), std::string::npos);
    // A folder that gained rows after it was counted never shows more than full.
    EXPECT_NE(ProgressBar::Render("Sent", 4, 6, 0, 80).find(" 100%"), std::string::npos);
}

} // namespace

TEST(ReportOptionsParse, FoldersIsInboxOrAll) {
    for (const auto& [word, scope] :
         {std::pair{"inbox", mailstore::FolderScope::InboxAndSent}, std::pair{"all", mailstore::FolderScope::All}}) {
        ReportOptions options;
        std::string err;
        ASSERT_EQ(Parse({"--folders", word}, Fields(2013, 8, 26), options, err), -1) << err;
        EXPECT_EQ(options.folders, scope);
    }
    ReportOptions none;
    std::string err;
    ASSERT_EQ(Parse({"--whole"}, Fields(2013, 8, 26), none, err), -1) << err;
    EXPECT_FALSE(none.folders.has_value()) << "left to the setting";
    ReportOptions bad;
    EXPECT_EQ(Parse({"--folders", "every"}, Fields(2013, 8, 26), bad, err), kExitUsage);
    EXPECT_NE(err.find("--folders: inbox or all, not 'every'"), std::string::npos) << err;
}
