// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-report: the desktop program's analysis run on the command line, for scripts, benchmarks and
// machines without a display. The same StartAnalysis and worker, the same chart script and CSV export.
#include "OutputFile.h"
#include "ProgressBar.h"
#include "ReportOptions.h"
#include "ReportSink.h"

#include "Util/Log.h"
#include "core/AnalysisRun.h"
#include "core/ChartScript.h"
#include "core/HtmlReport.h"
#include "core/InsightTally.h"
#include "core/JsonReport.h"
#include "core/MAPIEx.h"
#include "core/OutLookHelper.h"
#include "core/ReportData.h"
#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/cache/FolderProof.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/local/MaildirListing.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signal that stopped the run (SIGINT, SIGTERM), 0 while none came.
volatile std::sig_atomic_t g_nStopSignal = 0;

// The first interrupt asks the run to stop, as the desktop's Stop does; nothing is written then. A
// second one ends the program at once (the outputs' temporary files may stay, never in their place).
void OnInterrupt(int signal) {
    g_nStopSignal = signal;
    g_bStopAnalyse.store(1);
}

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The Sent folder and the Inbox a store found, or which of them it did not.
// Asks for a password on the terminal without echo; nothing when there is no terminal or the user
// gave an empty line.
std::optional<std::string> PromptOnTerminal(const std::string& user, const std::string& host) {
    if (::isatty(STDIN_FILENO) != 1) {
        return std::nullopt;
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
        return std::nullopt;
    }
    termios saved{};
    const bool hasTermios = ::tcgetattr(tty, &saved) == 0;
    if (hasTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const std::string question = "Password for " + user + "@" + host + ": ";
    [[maybe_unused]] const ssize_t written = ::write(tty, question.data(), question.size());
    std::string password;
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n') {
        password.push_back(c);
    }
    if (hasTermios) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    ::close(tty);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        return std::nullopt;
    }
    return password;
}

std::string DescribeFolders(const mailstore::StoreInfo& info) {
    const std::string archives =
        info.sentArchives.empty() ? std::string() : " and " + std::to_string(info.sentArchives.size()) + " archives";
    return (info.sent.empty() ? std::string("no Sent folder found") : "Sent folder " + info.sent.string() + archives) +
           ", " + (info.inbox.empty() ? std::string("no Inbox found") : "Inbox " + info.inbox.string());
}

// Where the store search looked, after the reason it found nothing.
void PrintSearch(const mailstore::StoreChoice& choice) {
    if (!choice.problem.empty()) {
        std::cerr << "quillet-report: " << mailstore::DescribeChoice(choice) << "\n";
        return;
    }
    std::cerr << "quillet-report: no mail store found; looked at:\n";
    for (const std::string& place : mailstore::DescribeStoreSearch()) {
        std::cerr << "  " << place << "\n";
    }
}

// The stores passed over before the one read, each with why.
void PrintSkipped(const std::vector<mailstore::SkippedStore>& skipped) {
    for (const mailstore::SkippedStore& store : skipped) {
        std::cerr << "quillet-report: skipped " << store.what << ": " << store.why << "\n";
    }
}

// Prints the store a run would read and where that came from (--store, the setting file, or the
// discovery rule that found it), then its Sent folder and Inbox; of several stores each in turn.
int FindStore() {
    const mailstore::Environment environment = mailstore::SystemEnvironment();
    const std::vector<mailstore::StoreChoice> choices = mailstore::ChooseStores(environment);
    for (const mailstore::StoreChoice& choice : choices) {
        if (!choice.location && !choice.found) {
            PrintSkipped(choice.skipped);
            PrintSearch(choice);
            return kExitNoStore;
        }
    }
    std::string printed;
    for (const mailstore::StoreChoice& choice : choices) {
        std::vector<mailstore::SkippedStore> skipped;
        const std::unique_ptr<mailstore::Store> store = mailstore::OpenChosenStore(choice, environment, skipped);
        PrintSkipped(skipped);
        // A store found after one that could not be opened says what it is itself.
        const bool later = store && skipped.size() > choice.skipped.size();
        const std::string description = later ? store->Info().location.string() + " (" + store->Info().origin + ")"
                                              : mailstore::DescribeChoice(choice);
        if (!store) {
            std::cout << printed << std::flush;
            std::cerr << "quillet-report: the mail store " << description << " could not be opened";
            if (const std::optional<mailstore::StoreProblem> problem = mailstore::TakeStoreProblem()) {
                std::cerr << ": " << problem->message;
            }
            std::cerr << "\n";
            return kExitNoStore;
        }
        const mailstore::StoreInfo& info = store->Info();
        printed += description + "\n" +
                   (info.sent.empty() ? std::string("no Sent folder found") : "Sent folder: " + info.sent.string()) +
                   "\n";
        for (const std::filesystem::path& archive : info.sentArchives) {
            printed += "Sent folder archive: " + archive.string() + "\n";
        }
        printed += (info.inbox.empty() ? std::string("no Inbox found") : "Inbox: " + info.inbox.string()) + "\n";
        if (mailstore::ChosenFolderScope(environment) == mailstore::FolderScope::All) {
            // The folders --folders all reads besides those two, so that the user sees what is left out.
            std::vector<mailstore::FolderEntry> folders;
            if (!store->ListFolders(folders)) {
                printed += "every folder is not read of this kind of store (--folders inbox reads the two above" +
                           (info.everyFolderStore.empty() ? std::string()
                                                          : "; --store " + info.everyFolderStore + " reads every one") +
                           ")\n";
            }
            for (const mailstore::FolderEntry& folder : folders) {
                if (!folder.sent && folder.path != info.inbox && folder.name != "Inbox") {
                    printed += "Folder: " + folder.name + "\n";
                }
            }
        }
    }
    std::cout << printed;
    return kExitOk;
}

// Writes the whole text; false on any failure.
bool WriteAll(std::FILE* file, const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
}

// Where the run's outputs go: each named file through a temporary file beside it, "-" to standard
// output (the chart script and the JSON report only).
struct ReportOutputs {
    OutputFile script;
    OutputFile csv;
    OutputFile json;
    OutputFile html;
    bool scriptToStdout = false;
    bool jsonToStdout = false;
};

// Writes the JSON and HTML reports of the run; the exit status of that step.
int WriteReports(const ReportOptions& options, ReportOutputs& outputs, std::unique_ptr<ReportData> data) {
    if (!data) {
        std::cerr << "quillet-report: the report could not be built (see the log)\n";
        return kExitFailed;
    }
    NameReportStores(*data);
    int code = kExitOk;
    if (options.jsonPath) {
        int written = 1;
        if (outputs.jsonToStdout) {
            written = WriteJsonReport(*data, options.top, std::cout);
        } else {
            std::ofstream file(outputs.json.TempPath(), std::ios::binary | std::ios::trunc);
            written = file.is_open() ? WriteJsonReport(*data, options.top, file) : 1;
            file.close();
            written = written == 0 && !file.fail() ? 0 : 1;
        }
        if (written != 0) {
            std::cerr << "quillet-report: cannot write " << options.jsonPath->string() << "\n";
            code = kExitFailed;
        }
    }
    if (options.htmlPath && WriteHtmlReport(*data, options.top, outputs.html.TempPath()) != 0) {
        std::cerr << "quillet-report: cannot write " << options.htmlPath->string() << "\n";
        code = kExitFailed;
    }
    return code;
}

// Makes the temporary files of the outputs before the run, so that a folder that cannot be written
// fails at once and no named file is touched until the run is whole.
int OpenOutputs(const ReportOptions& options, ReportOutputs& outputs) {
    const auto create = [](const std::filesystem::path& path, OutputFile& file) {
        std::string error;
        if (!file.Create(path, error)) {
            std::cerr << "quillet-report: " << error << "\n";
            return false;
        }
        return true;
    };
    if (options.scriptPath) {
        outputs.scriptToStdout = *options.scriptPath == "-";
        if (!outputs.scriptToStdout && !create(*options.scriptPath, outputs.script)) {
            return kExitFailed;
        }
    }
    if (options.csvPath && !create(*options.csvPath, outputs.csv)) {
        return kExitFailed;
    }
    if (options.jsonPath) {
        outputs.jsonToStdout = *options.jsonPath == "-";
        if (!outputs.jsonToStdout && !create(*options.jsonPath, outputs.json)) {
            return kExitFailed;
        }
    }
    if (options.htmlPath && !create(*options.htmlPath, outputs.html)) {
        return kExitFailed;
    }
    // The JSON and HTML reports need the extended tally of the same walk.
    g_bInsights = options.jsonPath || options.htmlPath ? 1 : 0;
    if (options.csvPath) {
        {
            const std::lock_guard lock(g_csExportPath);
            g_szExportPath = outputs.csv.TempPath();
        }
        g_bExport = 1;
    }
    return kExitOk;
}

// Whether the worker got as far as opening the store, and whether it opened.
enum StoreState : int { kNotAsked, kOpened, kNotOpened };

// What a finished run leaves for the outputs and the summary.
struct RunOutcome {
    StoreState storeState = kNotAsked;
    std::vector<mailstore::StoreInfo> stores; // kOpened: what each store found
    std::string failedStore;                  // kNotOpened, of several stores: the one that did not open
    std::vector<std::string> skipped;         // the stores passed over, "WHAT: why" each
    WalkTotals before;
    double seconds = 0;
};

// Runs the analysis on a worker thread as the desktop program does, drawing the progress bar from its
// messages until the worker has ended. False when the worker could not be started.
bool RunWithProgress(const ReportOptions& options, RunOutcome& outcome) {
    ReportSink sink;
    g_hMainWnd = &sink;
    // An earlier run's report would be taken for this one's.
    TakeRunStoreReport();

    const bool showBar = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    ProgressBar bar(stderr);
    outcome.before = GetWalkTotals();
    const auto started = std::chrono::steady_clock::now();
    const std::shared_ptr<WorkerHandle> worker =
        StartAnalysis(options.request.start, options.request.end, options.request.type);

    if (!worker) {
        std::cerr << "quillet-report: the analysis could not be started\n";
        return false;
    }

    int folder = 0;
    for (bool done = false; !done;) {
        PostedMessage posted;
        // Progress does not wake this thread; looking every 100 ms keeps the bar as fresh as it is drawn.
        if (!sink.Take(posted, std::chrono::milliseconds(100))) {
            continue;
        }
        switch (posted.message) {
        case WM_ANALYSE_FOLDER:
            folder = static_cast<int>(posted.wParam);
            if (showBar) {
                std::string name = folder == MAIL_SENT ? "Sent" : folder == MAIL_RECEIVED ? "Inbox" : "Folder";
                if (const std::size_t count = FolderStoreCount(posted.lParam); count > 1) {
                    name += " (store " + std::to_string(FolderStorePosition(posted.lParam)) + " of " +
                            std::to_string(count) + ")";
                }
                bar.StartFolder(std::move(name));
            }
            break;
        case WM_ANALYSE_PROGRESS:
            if (showBar && folder != 0) {
                bar.Update(static_cast<std::uint32_t>(posted.wParam), static_cast<std::uint32_t>(posted.lParam));
            }
            break;
        case WM_ANALYSE_DONE:
            done = true;
            break;
        default:
            break;
        }
    }
    // The worker still empties the tallies after its last message; the totals are whole once it ends.
    while (!worker->WaitFor(std::chrono::seconds(1))) {
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (showBar) {
        bar.Clear();
    }
    g_hMainWnd = nullptr;
    // Left by the worker when it opened the stores (or failed to); none when it never got there.
    if (std::optional<RunStoreReport> report = TakeRunStoreReport()) {
        outcome.storeState = report->opened ? kOpened : kNotOpened;
        outcome.stores = std::move(report->stores);
        outcome.failedStore = std::move(report->failedStore);
        outcome.skipped = std::move(report->skipped);
    }
    return true;
}

// Writes the chart script and the reports and checks the CSV export the run wrote, then gives every
// file its name; the exit status so far. Only for a whole run.
int WriteOutputs(const ReportOptions& options, ReportOutputs& outputs) {
    int code = kExitOk;
    if (options.scriptPath) {
        const std::unique_ptr<std::u16string> script = g_chartScriptSlot.Take();
        if (!script) {
            // Even an empty run has a script; none means that building it failed (see the log).
            std::cerr << "quillet-report: the chart script could not be built\n";
            code = kExitFailed;
        } else {
            std::FILE* out = outputs.scriptToStdout ? stdout : std::fopen(outputs.script.TempPath().c_str(), "wb");
            const bool written = out != nullptr && WriteAll(out, ChartScriptToUtf8(*script));
            const int error = errno;
            const bool closed = out == nullptr || out == stdout || std::fclose(out) == 0;
            if (!written) {
                std::cerr << "quillet-report: cannot write the chart script: " << std::strerror(error) << "\n";
                code = kExitFailed;
            } else if (!closed) {
                std::cerr << "quillet-report: cannot write " << options.scriptPath->string() << "\n";
                code = kExitFailed;
            }
        }
    }
    if ((options.jsonPath || options.htmlPath) && WriteReports(options, outputs, g_reportDataSlot.Take()) != kExitOk) {
        code = kExitFailed;
    }
    if (options.csvPath && LastExportResult() != 0) {
        std::cerr << "quillet-report: cannot write " << options.csvPath->string() << "\n";
        code = kExitFailed;
    }
    if (code != kExitOk) {
        return code; // the named files stay as they were
    }
    for (OutputFile* file : {&outputs.script, &outputs.csv, &outputs.json, &outputs.html}) {
        std::string error;
        if (!file->Target().empty() && !file->Commit(error)) {
            std::cerr << "quillet-report: " << error << "\n";
            code = kExitFailed;
        }
    }
    return code;
}

void PrintSummary(const RunOutcome& outcome) {
    const WalkTotals after = GetWalkTotals();
    const std::uint64_t read = after.opened - outcome.before.opened;
    const std::uint64_t counted = after.counted - outcome.before.counted;
    std::string folders;
    if (outcome.storeState == kOpened && outcome.stores.size() == 1) {
        folders = "; " + DescribeFolders(outcome.stores.front());
    } else if (outcome.storeState == kOpened) {
        // Each store by its place, then its folders.
        for (std::size_t i = 0; i < outcome.stores.size(); ++i) {
            const mailstore::StoreInfo& info = outcome.stores[i];
            folders += "; store " + std::to_string(i + 1) + " " + info.kind + " " + info.location.string() + ": " +
                       DescribeFolders(info);
        }
    }
    if (outcome.storeState == kOpened && counted == 0 && LastRunResult().end == RunResult::End::Whole) {
        folders += ": No mail in this period";
    }
    std::fprintf(stderr, "quillet-report: %llu messages read, %llu counted, %.3f s, %.0f messages/s%s\n",
                 static_cast<unsigned long long>(read), static_cast<unsigned long long>(counted), outcome.seconds,
                 outcome.seconds > 0 ? static_cast<double>(read) / outcome.seconds : 0.0, folders.c_str());
}

const char* SignalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "a signal";
}

} // namespace

int main(int argc, char** argv) {
    ReportOptions options;
    const int parsed = ParseReportOptions(argc, argv, SystemClock(), options, std::cout, std::cerr);
    if (parsed >= 0) {
        return parsed;
    }
    if (!options.stores.empty()) {
        mailstore::SetStoreLocations(options.stores);
    }
    mailstore::SetFolderScope(options.folders);
    mailstore::SetImapAccountOverrides(options.imapOverrides);
    mailstore::SetPasswordPrompt(&PromptOnTerminal);
    // For benchmarks and slow disks: the number of read-ahead threads (0: read on the walk's thread).
    mailstore::SetReadAheadThreadsFromText(std::getenv("QUILLET_READAHEAD"));
    // For benchmarks: the memory budget of a Maildir listing window in bytes.
    mailstore::SetMaildirWindowBytesFromText(std::getenv("QUILLET_MAILDIR_WINDOW"));
    // For slow disks and tests: how long a client's SQLite database may stay locked before the run fails.
    mailstore::SetSqliteBusyMsFromText(std::getenv("QUILLET_SQLITE_BUSY_MS"));
    mailstore::SetSummaryCacheEnabled(!options.noCache);
    mailstore::SetSummaryCacheRecheck(options.recheck);
    if (options.findStore) {
        return FindStore();
    }

    // From here on a signal stops the run rather than the program, so no output is left half made.
    CatchInterrupt();
    ReportOutputs outputs;
    if (const int opened = OpenOutputs(options, outputs); opened != kExitOk) {
        return opened;
    }
    InitLog();
    RunOutcome outcome;
    if (!RunWithProgress(options, outcome)) {
        return kExitFailed;
    }
    if (const int signal = g_nStopSignal; signal != 0) {
        // Said even with --quiet: a script must learn that the run was cut, and no file holds its part.
        std::cerr << "quillet-report: stopped by " << SignalName(signal) << "; no output was written\n";
        return 128 + signal;
    }
    // A worker that could not be started has ended the run at once, before it opened anything.
    if (outcome.storeState == kNotAsked) {
        std::cerr << "quillet-report: the analysis could not be run (no worker thread)\n";
        return kExitFailed;
    }
    const RunResult result = LastRunResult();
    if (result.end == RunResult::End::Failed) {
        if (!options.quiet) {
            PrintSummary(outcome);
        }
        std::cerr << "quillet-report: the run failed: " << result.failure << "; no output was written\n";
        mailstore::TakeStoreProblem();
        return kExitFailed;
    }
    const int code = WriteOutputs(options, outputs);
    if (!options.quiet) {
        PrintSummary(outcome);
    }
    const std::optional<mailstore::StoreProblem> problem = mailstore::TakeStoreProblem();
    for (const std::string& skipped : outcome.skipped) {
        std::cerr << "quillet-report: skipped " << skipped << "\n";
    }
    if (outcome.storeState != kOpened && !outcome.failedStore.empty()) {
        // One of several stores: the run read none, and says which one stopped it.
        // The reason of a store named by --store or the setting starts with that name already.
        if (problem && problem->message.starts_with(outcome.failedStore + ": ")) {
            std::cerr << "quillet-report: a mail store could not be opened: " << problem->message;
        } else {
            std::cerr << "quillet-report: the mail store " << outcome.failedStore << " could not be opened"
                      << (problem ? ": " + problem->message : " (see the log " + LogFilePath().string() + ")");
        }
        std::cerr << "; none of the stores was counted\n";
        return kExitNoStore;
    }
    if (outcome.storeState != kOpened) {
        const mailstore::StoreChoice choice = mailstore::ChooseStore(mailstore::SystemEnvironment());
        if (!choice.location && !choice.found) {
            PrintSearch(choice);
        } else if (problem) {
            std::cerr << "quillet-report: the mail store " << mailstore::DescribeChoice(choice)
                      << " could not be opened: " << problem->message << "\n";
        } else {
            std::cerr << "quillet-report: the mail store " << mailstore::DescribeChoice(choice)
                      << " could not be opened (see the log " << LogFilePath().string() << ")\n";
        }
        return kExitNoStore;
    }
    if (problem) {
        // The run went on to its outputs with what was counted, as a stopped run does.
        std::cerr << "quillet-report: the run stopped early: " << problem->message << "\n";
        return code == kExitOk ? kExitFailed : code;
    }
    return code;
}
