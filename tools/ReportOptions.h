// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of quillet-report: what to analyse, for which period, and where the outputs go.
#pragma once

#include "core/RunRecords.h"
#include "mailstore/MailSource.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct ReportOptions {
    std::vector<mailstore::StoreLocation> stores; // --store, once or more, in order; none: the default store
    // Without --store: the account options for the IMAP stores of the setting file.
    mailstore::ImapAccountOverrides imapOverrides;
    std::optional<mailstore::FolderScope> folders;   // --folders; none: the setting's, else Inbox and Sent
    AnalysisRequest request;                         // start, end and type of the run
    std::optional<std::filesystem::path> scriptPath; // "-": standard output
    std::optional<std::filesystem::path> csvPath;
    std::optional<std::filesystem::path> jsonPath; // "-": standard output
    std::optional<std::filesystem::path> htmlPath;
    std::size_t top = 10; // ranked lists of the JSON and HTML reports
    bool quiet = false;
    bool noCache = false; // the summary cache is neither read nor written
    bool recheck = false; // the summary cache is used, but no folder is taken from it unlisted
    bool findStore = false;
};

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // a refused range, or an output that could not be written
constexpr int kExitUsage = 2;  // bad arguments or dates
constexpr int kExitNoStore = 3;

// A local date-time "YYYY-MM-DDTHH:MM[:SS[.mmm]]" or a date "YYYY-MM-DD" (00:00); false when the text
// has another form or names no real moment.
bool ParseLocalTime(std::string_view text, SystemTime& fields);

// Parses the arguments and turns the period options into the run's start, end and type the way the
// desktop's Start command does, with now taken from --now or from the clock. Returns -1 when the
// program should go on, else the exit code, after writing help to out or a one-line message to err.
int ParseReportOptions(int argc, const char* const* argv, const Clock& clock, ReportOptions& options, std::ostream& out,
                       std::ostream& err);
