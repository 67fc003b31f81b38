// SPDX-License-Identifier: GPL-3.0-or-later
// mutt and neomutt in batch mode writing a user's folders: each sends mail through a sendmail that only
// keeps the message, its record (fcc) written as mbox, Maildir or MH by mutt itself, and mail from
// others written into the spoolfile the same way. The user's own configuration file, in a private
// HOME, is the one mutt reads; the discovery must find the same Inbox and Sent folder through it, and
// the mail-store layer and the quillet-report program must count what was handed to sendmail, as
// count_folders.py (Python's mailbox module) counts those copies and, for Maildir and MH, the folders
// themselves, twice, the second run's every message from the summary cache. mutt then files more mail
// into other folders of $folder itself (an archive of Ann's mail from an address only `alternates`
// names and of a friend's, the folder `postponed` names, and with mutt's fcc_delimiter one message into
// the archive and the Sent folder at once) and a friend's mail into a mailbox outside $folder that only
// `mailboxes` names, and --folders all must count what was handed to sendmail for the Sent folder, the
// Inbox, the archive and that mailbox, each message once. A second test holds the
// configuration reader to mutt's and neomutt's own reading of a file. Skips only when the program is
// not installed.
#include "MailstoreTestSupport.h"
#include "RealReportSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/clients/MuttConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sys/stat.h>

using namespace mailstore;
using namespace mailtest;

namespace {

struct MuttCase {
    const char* what;
    const char* program;    // mutt or neomutt
    const char* configFile; // relative to HOME: the file the program reads
    const char* folders;    // the lines naming the folders
    const char* sentType;   // mbox_type when the record is written
    const char* inboxType;  // mbox_type when the Inbox is written
    const char* sent;       // the record, relative to HOME
    const char* inbox;      // the Inbox, relative to HOME; "" the MAIL spool
    const char* folder;     // $folder, relative to HOME
};

const MuttCase kCases[] = {
    {"mutt, mbox files in ~/Mail", "mutt", ".muttrc",
     "set folder=~/Mail\nset spoolfile=+inbox\nset record=+sent-mail\n", "mbox", "mbox", "Mail/sent-mail", "Mail/inbox",
     "Mail"},
    {"neomutt, a Maildir tree named with $HOME", "neomutt", ".config/neomutt/neomuttrc",
     "set folder=\"$HOME/mail\"\nset spool_file=+INBOX record=+Sent\n", "Maildir", "Maildir", "mail/Sent", "mail/INBOX",
     "mail"},
    {"mutt, MH folders", "mutt", ".mutt/muttrc", "set folder=~/Mail; set spoolfile==inbox record==outbox\n", "MH", "MH",
     "Mail/outbox", "Mail/inbox", "Mail"},
    {"neomutt, the mbox spool from MAIL and a Maildir record through a my_ variable", "neomutt", ".neomuttrc",
     "set my_post=~/Post\nset folder=$my_post\nset record=+Sent\n", "Maildir", "mbox", "Post/Sent", "", "Post"},
    {"neomutt, mbox files named in the file mutt reads too", "neomutt", ".config/mutt/muttrc",
     "set spoolfile=~/mail/inbox record=~/mail/Sent\n", "mbox", "mbox", "mail/Sent", "mail/inbox", "Mail"},
    {"mutt, an MH Inbox and mutt's default record ~/sent", "mutt", ".muttrc", "set folder=~/Mail spoolfile=+inbox\n",
     "mbox", "MH", "sent", "Mail/inbox", "Mail"},
    // Nothing names the Inbox or the Sent folder plainly (a hook, not read, sets the record when mail is
    // sent): the folder's own Maildir tree does.
    {"mutt, a Maildir tree whose Sent folder only a send-hook names", "mutt", ".muttrc",
     "set folder=~/.mail record=\"\"\nsend-hook . \"set record=+Sent\"\n", "Maildir", "Maildir", ".mail/Sent",
     ".mail/INBOX", ".mail"},
};

void PrintTo(const MuttCase& c, std::ostream* out) {
    *out << c.what;
}

constexpr int kSentCount = 7;
constexpr int kInboxCount = 5;
// Filed into other folders of $folder: Ann's and a friend's mail in an archive, and Ann's in the folder
// of postponed mail.
constexpr int kArchivedOwn = 3;
constexpr int kArchivedOthers = 2;
constexpr int kPostponed = 2;

std::size_t FilesIn(const fs::path& dir) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// How often `text` occurs in the file, or in the files beneath the folder.
std::size_t CountIn(const fs::path& path, const std::string& text) {
    std::vector<fs::path> files = {path};
    if (fs::is_directory(path)) {
        files.clear();
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::size_t count = 0;
    for (const fs::path& file : files) {
        const std::string bytes = ReadFile(file);
        for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
            ++count;
        }
    }
    return count;
}

class RealMuttTest : public ::testing::TestWithParam<MuttCase> {
protected:
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_P(RealMuttTest, RecordAndSpoolFoundThroughTheConfigurationAndCounted) {
    const MuttCase& c = GetParam();
    const std::optional<fs::path> program = FindProgram(c.program, {"/usr/bin"});
    if (!program) {
        GTEST_SKIP() << c.program << " is not installed (Debian package " << c.program << ")";
    }
    const fs::path home = Root() / "home";
    const fs::path spool = Root() / "spool/ann";
    const fs::path sent = home / c.sent;
    const fs::path inbox = *c.inbox != '\0' ? home / c.inbox : spool;
    fs::create_directories(spool.parent_path());
    // mutt writes into an MH folder only when it is one already (nmh's folder has .mh_sequences), and
    // an mbox file or a new maildir folder only in a folder that is there.
    for (const auto& [path, type] : {std::pair{sent, c.sentType}, {inbox, c.inboxType}}) {
        if (std::string_view(type) == "MH") {
            WriteFile(path / ".mh_sequences", "");
        } else {
            fs::create_directories(path.parent_path());
        }
    }
    // The sendmail: keeps each message it is handed in a folder of its own, one file each.
    const fs::path sendmail = Root() / "sendmail";
    WriteFile(sendmail, "#!/bin/sh\nn=$(ls \"$1\" | wc -l)\ncat > \"$1/$n\"\n");
    fs::permissions(sendmail, fs::perms::owner_all);
    const fs::path handedSent = Root() / "handed/sent";
    const fs::path handedInbox = Root() / "handed/inbox";
    fs::create_directories(handedSent);
    fs::create_directories(handedInbox);

    const std::string sending = "set sendmail=\"" + sendmail.string() + " " + handedSent.string() +
                                "\"\nset from=\"Ann <ann@example.org>\" use_from=yes copy=yes\n"
                                "set postponed=+Aufschub\nalternates '^ann@work\\.example$'\n";
    // A mailbox outside $folder that only `mailboxes` names, there before mutt saves into it.
    const fs::path outside = home / "elsewhere/projects";
    if (std::string_view(c.sentType) == "MH") {
        WriteFile(outside / ".mh_sequences", "");
    } else if (std::string_view(c.sentType) == "Maildir") {
        MakeMaildirFolder(outside);
    } else {
        WriteFile(outside, "");
    }
    WriteFile(home / c.configFile, "# Ann's configuration\n" + std::string(c.folders) + "set mbox_type=" + c.sentType +
                                       "\n" + sending + "mailboxes -label Projects ~/elsewhere/projects\n");
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "MAIL=" + spool.string(),
                                          "PATH=/usr/bin:/bin",
                                          "TZ=UTC",
                                          "LANG=C.UTF-8"};
    const fs::path log = Root() / "mutt.log";
    // Body lines that an mbox reader without Content-Length takes for new messages.
    const fs::path body = Root() / "body";
    WriteFile(body, "Hello\n\nFrom the body, a line mutt leaves as it is\n\nFrom x@example.org Tue Dec 22 02:07:26 "
                    "2026\nFrom: Fake <fake@example.org>\n\nquoted\n");

    // Ann's own mail: mutt reads its configuration from HOME, as it would for her.
    std::vector<std::string> recipients;
    for (int i = 0; i < kSentCount; ++i) {
        recipients.push_back("r" + std::to_string(i % 3) + "@example.org");
        ASSERT_EQ(
            RunCommand(Command{{program->string(), "-n", "-s", "sent " + std::to_string(i), "--", recipients.back()},
                               env,
                               {},
                               body,
                               log}),
            0)
            << ReadFile(log);
    }
    // Mail from others, written into the Inbox by the same writer: a second configuration whose
    // record is the Inbox.
    const fs::path writer = Root() / "inbox-writer.rc";
    std::vector<std::string> friends;
    for (int i = 0; i < kInboxCount; ++i) {
        friends.push_back("friend" + std::to_string(i) + "@example.org");
        WriteFile(writer, "set record=\"" + inbox.string() + "\" mbox_type=" + c.inboxType + "\nset sendmail=\"" +
                              sendmail.string() + " " + handedInbox.string() + "\"\nset from=\"Friend " +
                              std::to_string(i) + " <" + friends.back() + ">\" use_from=yes copy=yes\n");
        ASSERT_EQ(RunCommand(Command{{program->string(), "-n", "-F", writer.string(), "-s", "hi " + std::to_string(i),
                                      "--", "ann@example.org"},
                                     env,
                                     {},
                                     body,
                                     log}),
                  0)
            << ReadFile(log);
    }
    // Mail filed into other folders of $folder by mutt itself, each in the record's format: Ann's mail
    // from her other address (named only by `alternates`) saved into an archive, a friend's mail saved
    // there too, and Ann's mail saved into the folder `postponed` names, which is no mail of hers. A
    // send-hook of the command line comes after the file's own, so its record is the one written.
    const fs::path folder = home / c.folder;
    const fs::path archive = folder / "Archive/2026";
    const fs::path postponed = folder / "Aufschub";
    for (const fs::path& path : {archive, postponed}) {
        if (std::string_view(c.sentType) == "MH") {
            WriteFile(path / ".mh_sequences", "");
        } else {
            fs::create_directories(path.parent_path());
        }
    }
    const fs::path handedArchiveSent = Root() / "handed/archive-sent";
    const fs::path handedArchiveInbox = Root() / "handed/archive-inbox";
    const fs::path handedPostponed = Root() / "handed/postponed";
    for (const fs::path& dir : {handedArchiveSent, handedArchiveInbox, handedPostponed}) {
        fs::create_directories(dir);
    }
    const auto send = [&](const std::vector<std::string>& options, const fs::path& handed, const std::string& to) {
        std::vector<std::string> argv = {program->string(), "-n"};
        if (options.front() != "-F") {
            argv.push_back("-F");
            argv.push_back((home / c.configFile).string());
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-e", "set sendmail=\"" + sendmail.string() + " " + handed.string() + "\"", "-s",
                                 "filed", "--", to});
        return RunCommand(Command{argv, env, {}, body, log});
    };
    for (int i = 0; i < kArchivedOwn; ++i) {
        ASSERT_EQ(send({"-e", "send-hook . 'set record=+Archive/2026 from=\"Ann <ann@work.example>\"'"},
                       handedArchiveSent, "r" + std::to_string(i) + "@example.org"),
                  0)
            << ReadFile(log);
    }
    for (int i = 0; i < kArchivedOthers; ++i) {
        WriteFile(writer, "set record=\"" + archive.string() + "\" mbox_type=" + c.sentType +
                              "\nset from=\"Friend 9 <friend9@example.org>\" use_from=yes copy=yes\n");
        ASSERT_EQ(send({"-F", writer.string()}, handedArchiveInbox, "ann@example.org"), 0) << ReadFile(log);
    }
    for (int i = 0; i < kPostponed; ++i) {
        ASSERT_EQ(send({"-e", "send-hook . 'set record=+Aufschub'"}, handedPostponed, "later@example.org"), 0)
            << ReadFile(log);
    }
    ASSERT_EQ(FilesIn(handedArchiveSent), static_cast<std::size_t>(kArchivedOwn));
    ASSERT_EQ(FilesIn(handedArchiveInbox), static_cast<std::size_t>(kArchivedOthers));
    ASSERT_TRUE(fs::exists(archive)) << "mutt wrote no " << archive;
    const fs::path handedOutside = Root() / "handed/outside";
    fs::create_directories(handedOutside);
    for (int i = 0; i < kArchivedOthers; ++i) {
        WriteFile(writer, "set record=\"" + outside.string() + "\" mbox_type=" + c.sentType +
                              "\nset from=\"Friend 8 <friend8@example.org>\" use_from=yes copy=yes\n");
        ASSERT_EQ(send({"-F", writer.string()}, handedOutside, "ann@example.org"), 0) << ReadFile(log);
    }
    ASSERT_EQ(FilesIn(handedOutside), static_cast<std::size_t>(kArchivedOthers));
    ASSERT_EQ(FilesIn(handedPostponed), static_cast<std::size_t>(kPostponed));
    ASSERT_TRUE(fs::exists(postponed)) << "mutt wrote no " << postponed;
    // The independent counts: what sendmail was handed, and Python's own reader where it reads the
    // format right (its mbox reader ignores Content-Length, and mutt leaves the "From " lines above as
    // they are).
    ASSERT_EQ(FilesIn(handedSent), static_cast<std::size_t>(kSentCount));
    ASSERT_EQ(FilesIn(handedInbox), static_cast<std::size_t>(kInboxCount));
    const fs::path counts = Root() / "counts";
    for (const auto& [path, type, expected] :
         {std::tuple{sent, std::string(c.sentType), kSentCount}, {inbox, std::string(c.inboxType), kInboxCount}}) {
        if (type == "mbox") {
            const std::string text = ReadFile(path);
            EXPECT_NE(text.find("\n\nFrom the body"), std::string::npos) << path;
            EXPECT_NE(text.find("Content-Length: "), std::string::npos) << path;
            continue;
        }
        fs::remove(counts);
        ASSERT_EQ(
            RunCommand(Command{{"/usr/bin/python3", "-c",
                                "import mailbox,sys\n"
                                "box = (mailbox.Maildir if sys.argv[2] == 'Maildir' else mailbox.MH)(sys.argv[1], "
                                "create=False)\n"
                                "print(len(box))\n",
                                path.string(), type},
                               {},
                               {},
                               {},
                               counts}),
            0)
            << ReadFile(counts);
        EXPECT_EQ(ReadFile(counts), std::to_string(expected) + "\n") << path;
    }

    // The discovery through the configuration file.
    const Environment environment{[&](const char* name) -> std::optional<std::string> {
        const std::string_view n(name);
        if (n == "HOME") {
            return home.string();
        }
        if (n == "MAIL") {
            return spool.string();
        }
        if (n == "XDG_CONFIG_HOME") {
            return (home / ".config").string();
        }
        return std::nullopt;
    }};
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, (home / c.configFile).string());
    EXPECT_EQ(found->sent, sent);
    EXPECT_EQ(found->inbox, inbox);
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    ASSERT_NE(store->OpenSentItems(), nullptr);
    ASSERT_NE(store->OpenInbox(), nullptr);
    std::vector<std::string> senders = SenderAddresses(WalkFolder(*store->OpenSentItems()));
    EXPECT_EQ(senders, std::vector<std::string>(kSentCount, "ann@example.org"));
    senders = SenderAddresses(WalkFolder(*store->OpenInbox()));
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, friends);

    // The program itself, with nothing but the private HOME to go by.
    const std::vector<std::string> reportEnv = {"HOME=" + home.string(),
                                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                                "XDG_CACHE_HOME=" + (Root() / "cache").string(),
                                                "XDG_DATA_HOME=" + (Root() / "data").string(),
                                                "MAIL=" + spool.string(),
                                                "PATH=/usr/bin:/bin",
                                                "TZ=UTC",
                                                "LANG=C.UTF-8"};
    std::string discovered;
    ASSERT_NO_FATAL_FAILURE(ExpectFoundStore(Root(), reportEnv, inbox, sent, discovered));
    EXPECT_NE(discovered.find("(" + (home / c.configFile).string() + ")"), std::string::npos) << discovered;
    const fs::path json = Root() / "report.json";
    // What mutt wrote, dated an hour back: the cache trusts no file written this second.
    for (const fs::path& folder : {inbox, sent}) {
        std::vector<fs::path> files = {folder};
        if (fs::is_directory(folder)) {
            files.clear();
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                files.push_back(entry.path());
            }
        }
        for (const fs::path& file : files) {
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
            ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        }
    }
    const fs::path reportLog = Root() / "data" / "fenwold" / "Tovane" / "Quillet_Log.txt";
    // Twice: the second run reads the summary cache the first one wrote, every message from it.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::size_t logBefore = fs::exists(reportLog) ? fs::file_size(reportLog) : 0;
        ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, json));
        const std::string runLog = ReadFile(reportLog).substr(logBefore);
        for (const std::string& counts : {std::to_string(kInboxCount), std::to_string(kSentCount)}) {
            EXPECT_EQ(run == 1, runLog.find(": used, " + counts + " of " + counts) != std::string::npos) << runLog;
        }
        ExpectTotals(json, kSentCount, kInboxCount);
        // The whole report (totals, years, senders, the addresses sent from) against Python's count of
        // the copies sendmail was handed (one file each, an MH folder to Python's mailbox module), and
        // of the folders themselves where Python reads their format right.
        std::vector<std::pair<fs::path, fs::path>> counted = {{handedInbox, handedSent}};
        if (std::string_view(c.sentType) != "mbox" && std::string_view(c.inboxType) != "mbox") {
            counted.emplace_back(inbox, sent);
        }
        for (const auto& [countedInbox, countedSent] : counted) {
            ExpectCountedAs(Root(), reportEnv, json, countedInbox, countedSent);
        }
    }
    // Every folder, after the runs above (whose first must find no summary cache): the archive counted
    // by sender, Ann's other address by `alternates`, the postponed mail not at all.
    // mutt (not neomutt) saves one message into two folders with its fcc_delimiter: the archive and the
    // Sent folder hold one Message-ID twice, counted once.
    const fs::path handedTwice = Root() / "handed/twice";
    fs::create_directories(handedTwice);
    if (std::string_view(c.program) == "mutt") {
        ASSERT_EQ(send({"-e", "set fcc_delimiter=','", "-e",
                        "send-hook . 'set record=\"+Archive/2026," + sent.string() + "\"'"},
                       handedTwice, "twice@example.org"),
                  0)
            << ReadFile(log);
        ASSERT_EQ(FilesIn(handedTwice), 1u);
        std::smatch id;
        const std::string handed = ReadFile(handedTwice / "0");
        ASSERT_TRUE(std::regex_search(handed, id, std::regex("\nMessage-ID: (<[^>\n]+>)"))) << handed;
        for (const fs::path& copy : {archive, sent}) {
            EXPECT_EQ(CountIn(copy, id[1].str()), 1u) << copy << " " << id[1];
        }
    }
    // What every folder holds, as one folder of each direction for count_folders.py: the copies of
    // the Sent folder and the archive's, and of the Inbox and the archive's, one file each.
    const fs::path everySent = Root() / "handed/every-sent";
    const fs::path everyInbox = Root() / "handed/every-inbox";
    for (const auto& [into, froms] : {std::pair{everySent, std::vector{handedSent, handedArchiveSent, handedTwice}},
                                      {everyInbox, {handedInbox, handedArchiveInbox, handedOutside}}}) {
        fs::create_directories(into);
        int n = 0;
        for (const fs::path& from : froms) {
            for (const auto& entry : fs::directory_iterator(from)) {
                fs::copy_file(entry.path(), into / std::to_string(n++));
            }
        }
    }

    const fs::path everyFolder = Root() / "find-store-all.txt";
    ASSERT_EQ(
        RunCommand(Command{{QUILLET_REPORT_PATH, "--folders", "all", "--find-store"}, reportEnv, {}, {}, everyFolder}),
        0)
        << ReadFile(everyFolder);
    EXPECT_NE(ReadFile(everyFolder).find("Folder: Archive/2026\n"), std::string::npos) << ReadFile(everyFolder);
    EXPECT_EQ(ReadFile(everyFolder).find("Aufschub"), std::string::npos) << ReadFile(everyFolder);
    EXPECT_NE(ReadFile(everyFolder).find("Folder: projects\n"), std::string::npos) << ReadFile(everyFolder);
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, json, {"--folders", "all"}));
    ExpectTotals(json, kSentCount + kArchivedOwn + FilesIn(handedTwice), kInboxCount + 2 * kArchivedOthers);
    ExpectCountedAs(Root(), reportEnv, json, everyInbox, everySent);
}

INSTANTIATE_TEST_SUITE_P(Writers, RealMuttTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MuttCase>& info) {
                             std::string name = std::string(info.param.program) + "_" + info.param.sentType + "_" +
                                                std::to_string(info.index);
                             std::replace_if(
                                 name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

// The folder variables as mutt and neomutt themselves leave them after reading a configuration (their
// -Q answers), against the reader's for that program. Only plain configurations: a command's output,
// which the reader never runs, is no case here. Where the two differ (a relative `source`, `!` before
// the spool is set) each is held to its own reading.
struct ConfigCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files; // relative to HOME; the first is the one read
};

const ConfigCase kConfigCases[] = {
    {"quotes, escapes, comments and a continued line",
     {{".muttrc", "set folder = \"~/my mail\" # mine\nset record='+Sent Items' \\\n  spoolfile=+in\\ box; set "
                  "mbox=\"$folder/old\"\n"}}},
    {"the environment, a my_ variable and mutt's own variables",
     {{".muttrc",
       "set my_base=$HOME/mail\nset folder=${my_base} record=+Sent\nset spoolfile=$MAIL mbox=$record.old\n"}}},
    {"each shorthand expanded when its line is read",
     {{".muttrc", "set record=+sent\nset folder=~/Other\nset mbox=<.old spoolfile=!.x\nset record=>.copy\n"}}},
    {"unset, reset, and a sourced file that is not there",
     {{".muttrc", "set record=~/r folder=~/f mbox=~/m\nunset record\nreset folder\nsource ~/gone\nset mbox=+m\n"}}},
    {"sourced files: by ~, relative to the file, by the folder shorthand, in order",
     {{".mutt/muttrc", "set folder=~/Mail\nsource ~/.mutt/account\nsource extra\nsource +later\nset "
                       "mbox=$record.old\n"},
      {".mutt/account", "set spoolfile=+INBOX\nset my_sent=+Sent\n"},
      {".mutt/extra", "set record=$my_sent\n"},
      {"Mail/later", "set folder=~/Later\n"}}},
};

void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.what;
}

class RealMuttConfigTest : public ::testing::TestWithParam<ConfigCase> {
protected:
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_P(RealMuttConfigTest, FolderVariablesAsMuttAndNeomuttReadThem) {
    const ConfigCase& c = GetParam();
    const fs::path home = Root() / "home";
    const std::string spool = (Root() / "spool/ann").string();
    for (const auto& [name, text] : c.files) {
        WriteFile(home / name, text);
    }
    const fs::path rc = home / c.files.front().first;

    const auto expectedOf = [&](MuttReader reader) {
        MuttContext context;
        context.reader = reader;
        context.home = home.string();
        context.variable = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME") {
                return home.string();
            }
            if (name == "MAIL") {
                return spool;
            }
            return std::nullopt;
        };
        context.file = rc.string();
        context.readFile = [](const std::string& path) -> std::optional<std::string> {
            return fs::is_regular_file(path) ? std::optional(ReadFile(path)) : std::nullopt;
        };
        const MuttConfig config = ParseMuttConfig(ReadFile(rc), context);
        const auto ours = [&](const MuttValue& value, const std::string& otherwise) {
            EXPECT_NE(value.state, MuttValue::State::NotPlain);
            return value.state == MuttValue::State::Set ? value.value : otherwise;
        };
        return std::map<std::string, std::string>{
            {"folder", ours(config.folder, home.string() + "/Mail")},
            {"spoolfile", ours(config.spoolfile, spool)},
            {"record", ours(config.record, home.string() + "/sent")},
            {"mbox", ours(config.mbox, home.string() + "/mbox")},
        };
    };

    int ran = 0;
    for (const char* name : {"mutt", "neomutt"}) {
        const std::optional<fs::path> program = FindProgram(name, {"/usr/bin"});
        if (!program) {
            continue;
        }
        ++ran;
        SCOPED_TRACE(name);
        const fs::path out = Root() / (std::string(name) + ".out");
        ASSERT_EQ(RunCommand(Command{{program->string(), "-n", "-F", rc.string(), "-Q", "folder", "-Q", "spoolfile",
                                      "-Q", "record", "-Q", "mbox"},
                                     {"HOME=" + home.string(), "MAIL=" + spool, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                     {},
                                     {},
                                     out}),
                  0)
            << ReadFile(out);
        // mutt answers `name="value"` and shortens a path under the folder to "=rest" and one under HOME
        // to "~/rest"; neomutt answers `set name = "value"` with the whole path.
        std::map<std::string, std::string> answers;
        const std::string text = ReadFile(out);
        const std::regex line("(?:^|\n)(?:set )?(folder|spoolfile|spool_file|record|mbox) ?= ?\"([^\"\n]*)\"");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            const std::string variable = (*it)[1] == "spool_file" ? "spoolfile" : (*it)[1].str();
            answers[variable] = (*it)[2];
        }
        ASSERT_EQ(answers.size(), 4u) << text;
        const auto whole = [&](std::string value) {
            if (value.starts_with("~/")) {
                value = home.string() + value.substr(1);
            }
            return value;
        };
        const std::string folder = whole(answers["folder"]);
        for (auto& [variable, value] : answers) {
            value = whole(value);
            if (value.starts_with('=') && variable != "folder") {
                value = folder + "/" + value.substr(1);
            }
        }
        EXPECT_EQ(answers, expectedOf(std::string_view(name) == "mutt" ? MuttReader::Mutt : MuttReader::Neomutt))
            << text;
    }
    if (ran == 0) {
        GTEST_SKIP() << "neither mutt nor neomutt is installed (Debian packages mutt, neomutt)";
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, RealMuttConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                             return "case_" + std::to_string(info.index);
                         });

} // namespace
