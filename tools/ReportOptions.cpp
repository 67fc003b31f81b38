// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing quillet-report's command line with CLI11, and the period arithmetic shared with the desktop.
#include "ReportOptions.h"

#include "base/CalendarTime.h"
#include "base/DateText.h"
#include "core/TimeRange.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreSetting.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

namespace {

// What an argument error adds to its reason: the whole synopsis is for --help and the manual page.
constexpr const char* kUsage = "usage: quillet-report [OPTION]... (quillet-report --help lists them)";

// The help is wrapped to this width, as a terminal of 100 columns shows it without breaking words.
constexpr std::size_t kHelpColumns = 100;

constexpr const char* kFooter =
    R"(T is a local date-time YYYY-MM-DDTHH:MM[:SS[.mmm]] or a date YYYY-MM-DD: 00:00 of that day,
but for --to its end (23:59:59.999), so that --from D --to D counts the whole day D.
Without a period option the run covers this week, as the desktop program does by default.

Examples:
  quillet-report --whole --script -                      chart data of all your mail on stdout
  quillet-report --store maildir:$HOME/Mail --month --csv month.csv
  quillet-report --store mbox:inbox.mbox,sent.mbox --today
  quillet-report --store maildir:$HOME/Maildir --store imap://me@imap.example.org --whole   both summed
  quillet-report --store thunderbird:$HOME/.thunderbird/abcd.default-release --week
  quillet-report --store imap://me@imap.example.org --month --csv month.csv
  quillet-report --store imap+starttls://me@mail.home.arpa --ca-file home-ca.pem --whole
  quillet-report --store evolution:Work --month         an Evolution account by name (or its uid)
  quillet-report --store geary:$HOME/.local/share/geary/account_01 --whole
  quillet-report --from 2013-08-01 --to 2013-08-31 --csv august.csv
  quillet-report --week --now 2013-09-01T12:00 --script week.js
  quillet-report --whole --html mail.html                a report to keep or share, charts included
  quillet-report --whole --json - --top 25               every count and insight as JSON on stdout
  quillet-report --find-store                            which store the program would read

Which store: --store, else the setting file $XDG_CONFIG_HOME/quillet/store (~/.config/quillet/store
when XDG_CONFIG_HOME is not set) holding one location in the --store syntax, or several, one a line,
read as several --store are ("#" starts a comment line; for IMAP also lines "ca-file = FILE",
"password-command = CMD" or "oauth-token-command = CMD" after the location they go with, which the
options of those names override), else the first store found, in this order: )";

constexpr const char* kExitStatus = R"(.

IMAP passwords come from the keyring (Secret Service: server, user, protocol imap), else ~/.netrc,
else --password-command, else a prompt on the terminal; with --oauth-token-command the login is
OAuth 2 with the token that command gives instead. No password or token is ever printed or logged.

Outputs are written whole or not at all: each is written beside its file under a temporary name and
takes the file's name only when the run has read the whole period.

Exit status: 0 done; 1 time range refused, an output not written, the analysis not run, or the run
failed part-way (a folder or the store could not be read, memory ran out, the IMAP transfer was cut
short: no output is written); 2 bad arguments or dates; 3 the mail store could not be opened, or the
IMAP server refused the password (the outputs of the empty run are written all the same); 130 or 143
stopped by SIGINT (Ctrl-C) or SIGTERM (no output is written).)";

bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    return at + count <= text.size() && ParseDecimal(text.substr(at, count), count, count, value);
}

void UsageError(std::ostream& err, const std::string& reason) {
    err << "quillet-report: " << reason << "; " << kUsage << "\n";
}

// One line of the help in lines of at most `columns`, broken at spaces; a continued line starts where
// the text of its first line does: an option's at the description column, other lines at their indent.
void WrapHelpLine(std::string line, std::size_t columns, std::size_t descriptionColumn, std::string& out) {
    std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (line.compare(0, 3, "  -") == 0 && line.size() > descriptionColumn &&
        line.compare(descriptionColumn - 2, 2, "  ") == 0) {
        indent = descriptionColumn;
    }
    while (line.size() > columns) {
        const std::size_t cut = line.rfind(' ', columns);
        if (cut == std::string::npos || cut <= indent) {
            break; // a word longer than the room: left whole
        }
        out.append(line, 0, cut).push_back('\n');
        line = std::string(indent, ' ') + line.substr(line.find_first_not_of(' ', cut));
    }
    out.append(line).push_back('\n');
}

// CLI11's help, every line wrapped to kHelpColumns.
class WrappingFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        const std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
        std::string out;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
            WrapHelpLine(std::move(line), kHelpColumns, get_column_width(), out);
        }
        return out;
    }
};

} // namespace

bool ParseLocalTime(std::string_view text, SystemTime& fields) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day)) {
        return false;
    }
    if (text.size() > 10) {
        if (text.size() < 16 || text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
            !Digits(text, 14, 2, minute)) {
            return false;
        }
        std::size_t at = 16;
        if (at < text.size()) {
            if (text[at] != ':' || !Digits(text, at + 1, 2, second)) {
                return false;
            }
            at += 3;
            if (at < text.size()) {
                if (text[at] != '.' || !Digits(text, at + 1, 3, millisecond)) {
                    return false;
                }
                at += 4;
            }
        }
        if (at != text.size()) {
            return false;
        }
    }
    SystemTime parsed = MakeSystemTime(year, month, day, hour, minute, second, millisecond);
    FileTime instant = 0;
    // The round trip fills in the day of week and refuses fields out of range (a 30 February).
    if (!FieldsToInstant(parsed, instant) || !InstantToFields(instant, parsed)) {
        return false;
    }
    fields = parsed;
    return true;
}

namespace {

// The command line as CLI11 hands it over, before its texts are checked and turned into options.
struct RawOptions {
    std::vector<std::string> stores;
    std::string folders;
    CLI::Option* foldersOption = nullptr;
    std::string caFile;
    std::string passwordCommand;
    std::string tokenCommand;
    bool whole = false;
    bool week = false;
    bool month = false;
    bool today = false;
    std::string from;
    std::string to;
    std::string now;
    std::string script;
    std::string csv;
    std::string json;
    std::string html;
    CLI::Option* storeOption = nullptr;
    CLI::Option* caOption = nullptr;
    CLI::Option* commandOption = nullptr;
    CLI::Option* tokenOption = nullptr;
    CLI::Option* fromOption = nullptr;
    CLI::Option* toOption = nullptr;
    CLI::Option* scriptOption = nullptr;
    CLI::Option* csvOption = nullptr;
    CLI::Option* jsonOption = nullptr;
    CLI::Option* htmlOption = nullptr;
};

// Declares every option with its help text; flags that need no checking go straight into options.
void DeclareOptions(CLI::App& app, RawOptions& raw, ReportOptions& options) {
    app.footer(std::string(kFooter) + mailstore::DiscoveryOrderText() + kExitStatus);
    auto formatter = std::make_shared<WrappingFormatter>();
    formatter->column_width(34);
    app.formatter(formatter);
    raw.storeOption = app.add_option("--store", raw.stores,
                                     "the mail store to read instead of the setting or the default one (see "
                                     "below): maildir:DIR, mbox:INBOX[,SENT], mbox-dir:DIR, mh:DIR, "
                                     "thunderbird:PROFILE_DIR, evolution:ACCOUNT_OR_DIR, geary:DIR or "
                                     "imap[+starttls|+plain]://USER@HOST[:PORT], e.g. --store maildir:$HOME/Maildir; "
                                     "given more than once, the stores are read one after the other and summed")
                          ->type_name("LOCATION")
                          ->expected(1)
                          ->allow_extra_args(false)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    raw.foldersOption =
        app.add_option("--folders", raw.folders,
                       "inbox: the Inbox and the Sent folder (the default); all: every folder of a maildir:, "
                       "mbox-dir:, mh:, thunderbird:, evolution:, geary: or imap store and of the folders found of "
                       "KMail, Claws Mail, Sylpheed, nmh, mutt, alpine or Balsa (not of two files named as "
                       "mbox:INBOX,SENT: mbox-dir: reads their folder) but "
                       "Drafts, Trash, Junk, Outbox and Templates, subfolders too, each message once (by its "
                       "Message-ID) and sent when its From is one of your addresses (the store's identities and those "
                       "of the Sent folder), "
                       "e.g. --folders all")
            ->type_name("inbox|all");
    raw.caOption = app.add_option("--ca-file", raw.caFile,
                                  "an IMAP store: also trust this CA certificate (PEM), for a server with a "
                                  "certificate of its own, e.g. --ca-file ~/home-ca.pem")
                       ->type_name("FILE");
    raw.commandOption =
        app.add_option("--password-command", raw.passwordCommand,
                       "an IMAP store: run this shell command for the password when neither the keyring nor "
                       "~/.netrc has it (its first output line), e.g. --password-command 'pass show mail'")
            ->type_name("CMD");
    raw.tokenOption =
        app.add_option("--oauth-token-command", raw.tokenCommand,
                       "an IMAP store that wants OAuth 2 (XOAUTH2 or OAUTHBEARER): run this shell command for an "
                       "access token (its first output line) instead of using a password, e.g. "
                       "--oauth-token-command 'oama access me@gmail.com'")
            ->type_name("CMD");
    app.add_flag("--whole", raw.whole, "every message, counted per year, e.g. --whole --script -");
    app.add_flag("--week", raw.week,
                 "today and the six days before it, from 00:00, per day (the default), e.g. --week");
    app.add_flag("--month", raw.month, "this month from the 1st at 00:00 up to now, per day, e.g. --month");
    app.add_flag("--today", raw.today, "today from 00:00 up to now, per hour, e.g. --today");
    raw.fromOption = app.add_option("--from", raw.from,
                                    "start of an explicit range (inclusive); the grouping follows its length, "
                                    "e.g. --from 2013-08-01")
                         ->type_name("T");
    raw.toOption = app.add_option("--to", raw.to,
                                  "end of the explicit range (inclusive; a date alone is the end of that day), "
                                  "e.g. --to 2013-08-31")
                       ->type_name("T");
    app.add_option("--now", raw.now,
                   "the moment taken as now by --week, --month and --today, e.g. --now 2013-09-01T12:00")
        ->type_name("T");
    raw.scriptOption =
        app.add_option("--script", raw.script,
                       "write the chart data script (UTF-8) to FILE, or to stdout for -, e.g. --script -")
            ->type_name("FILE|-");
    raw.csvOption =
        app.add_option("--csv", raw.csv, "write the CSV export to FILE, e.g. --csv counts.csv")->type_name("FILE");
    raw.jsonOption =
        app.add_option("--json", raw.json,
                       "write the report with every count and insight (recipients, domains, your addresses, "
                       "weekday by hour, years) as JSON to FILE, or to stdout for -, e.g. --json report.json")
            ->type_name("FILE|-");
    raw.htmlOption = app.add_option("--html", raw.html,
                                    "write the same report as one self-contained HTML page with its charts, "
                                    "e.g. --html report.html")
                         ->type_name("FILE");
    app.add_option("--top", options.top,
                   "how many entries the ranked lists of --json and --html hold (1 to 100000, default 10)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
        ->type_name("N");
    app.add_flag("--quiet", options.quiet, "no progress bar and no summary line on stderr, e.g. --quiet");
    app.add_flag("--no-cache", options.noCache,
                 "read every message, neither using nor writing the summary cache (on unless "
                 "$XDG_CONFIG_HOME/quillet/summary-cache says off), e.g. --no-cache");
    app.add_flag("--recheck", options.recheck,
                 "use the summary cache, but list every folder and check every file against it, also in a "
                 "Maildir or MH folder whose directories are unchanged (a message rewritten in place without a "
                 "rename shows only so), e.g. --recheck");
    app.add_flag("--find-store", options.findStore,
                 "print the store that would be read and exit (3 when there is none), e.g. --find-store");
}

// Each Take* below checks one group of options and takes it into the options; each returns -1 when the
// group is sound, else the exit code after a message on err.

// At most one period, and --from with --to.
int CheckPeriodOptions(const RawOptions& raw, std::ostream& err) {
    const int periods = int(raw.whole) + int(raw.week) + int(raw.month) + int(raw.today) +
                        int(raw.fromOption->count() > 0 || raw.toOption->count() > 0);
    if (periods > 1) {
        UsageError(err, "choose one period: --whole, --week, --month, --today or --from T --to T");
        return kExitUsage;
    }
    if ((raw.fromOption->count() > 0) != (raw.toOption->count() > 0)) {
        UsageError(err, "--from and --to go together");
        return kExitUsage;
    }
    return -1;
}

// --store, once or more.
int TakeStore(const RawOptions& raw, ReportOptions& options, std::ostream& err) {
    if (raw.foldersOption->count() > 0 && raw.folders != "inbox" && raw.folders != "all") {
        UsageError(err, "--folders: inbox or all, not '" + raw.folders + "'");
        return kExitUsage;
    }
    if (raw.foldersOption->count() > 0) {
        options.folders = raw.folders == "all" ? mailstore::FolderScope::All : mailstore::FolderScope::InboxAndSent;
    }
    for (const std::string& text : raw.stores) {
        mailstore::StoreLocation location;
        std::string reason;
        if (!mailstore::ParseStoreLocation(text, location, reason)) {
            UsageError(err, "--store: " + reason);
            return kExitUsage;
        }
        if (std::find(options.stores.begin(), options.stores.end(), location) != options.stores.end()) {
            // Read twice, every message of it would be counted twice.
            UsageError(err, "--store: " + text + " is named twice");
            return kExitUsage;
        }
        options.stores.push_back(std::move(location));
    }
    return -1;
}

// --ca-file, --password-command and --oauth-token-command: into the IMAP store named with --store, else
// as overrides of the IMAP account of the setting file.
int TakeImapAccountOptions(const RawOptions& raw, ReportOptions& options, std::ostream& err) {
    const bool accountOption =
        raw.caOption->count() > 0 || raw.commandOption->count() > 0 || raw.tokenOption->count() > 0;
    const auto isImap = [](const mailstore::StoreLocation& location) {
        return location.kind == mailstore::StoreLocation::Kind::Imap;
    };
    bool imap = std::any_of(options.stores.begin(), options.stores.end(), isImap);
    bool imapSetting = false;
    if (options.stores.empty() && accountOption) {
        // The options then go with the IMAP account of the setting file, and take the place of its entries.
        std::vector<mailstore::StoreLocation> settings;
        std::string reason;
        const mailstore::SettingState state =
            mailstore::ReadStoreSettings(mailstore::SystemEnvironment(), settings, reason);
        // A setting that cannot be used is reported by the run itself, with its reason.
        imapSetting =
            state == mailstore::SettingState::Invalid ||
            (state == mailstore::SettingState::Valid && std::any_of(settings.begin(), settings.end(), isImap));
        imap = imapSetting;
    }
    for (const auto& [name, value, option] :
         {std::tuple{"--ca-file", &raw.caFile, raw.caOption},
          std::tuple{"--password-command", &raw.passwordCommand, raw.commandOption},
          std::tuple{"--oauth-token-command", &raw.tokenCommand, raw.tokenOption}}) {
        if (option->count() > 0 && !imap) {
            UsageError(err, std::string(name) +
                                " goes with an IMAP store (--store imap://USER@HOST, or one in the store setting)");
            return kExitUsage;
        }
        if (option->count() > 0 && value->empty()) {
            UsageError(err, std::string(name) + ": empty");
            return kExitUsage;
        }
    }
    if (raw.commandOption->count() > 0 && raw.tokenOption->count() > 0) {
        UsageError(err, "--password-command and --oauth-token-command exclude each other (a token replaces the "
                        "password)");
        return kExitUsage;
    }
    if (imapSetting) {
        mailstore::ImapAccountOverrides& o = options.imapOverrides;
        if (raw.caOption->count() > 0) {
            o.caFile = raw.caFile;
        }
        if (raw.commandOption->count() > 0) {
            o.passwordCommand = raw.passwordCommand;
        }
        if (raw.tokenOption->count() > 0) {
            o.tokenCommand = raw.tokenCommand;
        }
    } else if (imap) {
        // Of several stores, every IMAP account named takes them.
        for (mailstore::StoreLocation& store : options.stores) {
            if (isImap(store)) {
                store.imap.caFile = raw.caFile;
                store.imap.passwordCommand = raw.passwordCommand;
                store.imap.tokenCommand = raw.tokenCommand;
            }
        }
    }
    return -1;
}

// --script, --csv, --json and --html.
int TakeOutputs(const RawOptions& raw, ReportOptions& options, std::ostream& err) {
    // The parser hands an option the next argument whatever it looks like, so "--script --quiet" would
    // write a file named --quiet and drop the flag; an empty name could never be written.
    for (const auto& [name, value, option] :
         {std::tuple{"--script", &raw.script, raw.scriptOption}, std::tuple{"--csv", &raw.csv, raw.csvOption},
          std::tuple{"--json", &raw.json, raw.jsonOption}, std::tuple{"--html", &raw.html, raw.htmlOption}}) {
        if (option->count() > 0 && (value->empty() || (value->front() == '-' && *value != "-"))) {
            UsageError(err, std::string(name) + ": FILE missing or taken for an option: '" + *value +
                                "' (write ./NAME for a file whose name begins with -)");
            return kExitUsage;
        }
    }
    if (raw.scriptOption->count() > 0) {
        options.scriptPath = raw.script;
    }
    if (raw.csvOption->count() > 0) {
        options.csvPath = raw.csv;
    }
    if (raw.jsonOption->count() > 0) {
        options.jsonPath = raw.json;
    }
    if (raw.htmlOption->count() > 0) {
        if (raw.html == "-") {
            UsageError(err, "--html: a FILE is needed (the page is written whole)");
            return kExitUsage;
        }
        options.htmlPath = raw.html;
    }
    if (options.scriptPath == "-" && options.jsonPath == "-") {
        UsageError(err, "--script - and --json - cannot both write to stdout");
        return kExitUsage;
    }
    return -1;
}

// The period combination, the store, its account options and the outputs, in that order: the first
// group that is not sound decides the exit code.
int TakeStoreAndOutputs(const RawOptions& raw, ReportOptions& options, std::ostream& err) {
    if (const int taken = CheckPeriodOptions(raw, err); taken >= 0) {
        return taken;
    }
    if (const int taken = TakeStore(raw, options, err); taken >= 0) {
        return taken;
    }
    if (const int taken = TakeImapAccountOptions(raw, options, err); taken >= 0) {
        return taken;
    }
    return TakeOutputs(raw, options, err);
}

// Turns the period options into the run's start, end and type, with now from --now or the clock.
// Returns -1 when the period is sound, else the exit code after a message on err.
int ResolvePeriod(const RawOptions& raw, const Clock& clock, ReportOptions& options, std::ostream& err) {
    SystemTime nowFields = clock.LocalNow();
    if (!raw.now.empty() && !ParseLocalTime(raw.now, nowFields)) {
        UsageError(err, "--now: not a date-time YYYY-MM-DDTHH:MM[:SS[.mmm]] or a date YYYY-MM-DD: " + raw.now);
        return kExitUsage;
    }
    if (raw.fromOption->count() > 0) {
        SystemTime start;
        SystemTime end;
        if (!ParseLocalTime(raw.from, start)) {
            UsageError(err, "--from: not a date-time YYYY-MM-DDTHH:MM[:SS[.mmm]] or a date YYYY-MM-DD: " + raw.from);
            return kExitUsage;
        }
        if (!ParseLocalTime(raw.to, end)) {
            UsageError(err, "--to: not a date-time YYYY-MM-DDTHH:MM[:SS[.mmm]] or a date YYYY-MM-DD: " + raw.to);
            return kExitUsage;
        }
        FieldsToInstant(start, options.request.start);
        FieldsToInstant(end, options.request.end);
        // A date without a time of day ends with its day, as the desktop's range does.
        if (raw.to.size() == std::string_view("YYYY-MM-DD").size()) {
            options.request.end = EndOfDay(options.request.end);
        }
        options.request.type = ClassifyTimeRange(options.request.start, options.request.end);
        if (options.request.type == 0) {
            err << "quillet-report: Time range seems incorrect\n";
            return kExitFailed;
        }
        return -1;
    }
    PeriodChoice choice = PeriodChoice::ThisWeek;
    if (raw.whole) {
        choice = PeriodChoice::WholePeriod;
    } else if (raw.month) {
        choice = PeriodChoice::ThisMonth;
    } else if (raw.today) {
        choice = PeriodChoice::Today;
    }
    options.request = RequestForPeriod(choice, nowFields);
    if (options.request.type == 0) {
        UsageError(err, "the clock gives no valid date");
        return kExitUsage;
    }
    return -1;
}

} // namespace

int ParseReportOptions(int argc, const char* const* argv, const Clock& clock, ReportOptions& options, std::ostream& out,
                       std::ostream& err) {
    CLI::App app("Counts the mail of a period in your Sent folder and Inbox, per period and per contact, "
                 "and writes the chart data script and the CSV export that the desktop program makes.",
                 "quillet-report");
    RawOptions raw;
    DeclareOptions(app, raw, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::ParseError& error) {
        UsageError(err, error.what());
        return kExitUsage;
    }
    if (const int taken = TakeStoreAndOutputs(raw, options, err); taken >= 0) {
        return taken;
    }
    return ResolvePeriod(raw, clock, options, err);
}
