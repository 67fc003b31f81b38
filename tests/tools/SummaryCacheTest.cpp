// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache seen from outside: quillet-report run twice over a Maildir, mbox or MH store, a
// Thunderbird profile with local folders or one whose folders have only their summaries (.msf), or an
// Evolution or Geary summary database, that changes in between, in every way a store changes (and
// the cache file with it), once by nmh itself; the second run's chart script, CSV and JSON must be
// byte for byte those of a run with --no-cache. A writer killed while it writes the cache leaves the
// old cache or none.
#include "tests/mailstore/SqliteTestSupport.h"
#include "tests/support/MsfFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

namespace fs = std::filesystem;

using testsupport::MsfGroup;
using testsupport::MsfRow;
using testsupport::MsfRowText;
using testsupport::MsfText;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// Sets a file's modification time `seconds` from now (the cache trusts only settled times).
void SetAge(const fs::path& path, int seconds) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) + seconds;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void AgeAll(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            SetAge(entry.path(), -3600);
        }
    }
}

// Message `i` of a fixture: senders, recipients and dates vary with i, some names are encoded words,
// some messages lack a Date (then the maildir name's time or the "From " line counts) or a To.
const char* const kNames[] = {"Billing <billing@example.com>", "=?UTF-8?B?w4lsb2RpZQ==?= <elodie@example.fr>",
                              "office@example.com", "\"Smith, Jo\" <jo@example.net>",
                              "=?ISO-8859-1?Q?J=F6rg?= <joerg@example.de>"};

std::string Mail(int i, bool sent, const std::string& pad = "") {
    const std::string other = kNames[i % 5];
    const std::string me = "Me <me@example.org>";
    std::string mail = "From: " + (sent ? me : other) + "\r\n";
    if (i % 7 != 3) {
        mail += "To: " + (sent ? other : me) + (i % 3 == 0 ? ", " + std::string(kNames[(i + 2) % 5]) : "") + "\r\n";
    }
    if (i % 4 == 1) {
        mail += "Cc: " + std::string(kNames[(i + 1) % 5]) + "\r\n";
    }
    if (i % 9 != 4) {
        char date[64];
        std::snprintf(date, sizeof date, "Date: %s, %02d Aug 2013 %02d:%02d:00 +0200\r\n", "Sun", 1 + i % 28, i % 24,
                      i % 60);
        mail += date;
    }
    mail += "Subject: message " + std::to_string(i) + pad + "\r\n\r\nBody " + std::to_string(i) + "\r\n";
    return mail;
}

std::string MaildirName(int i, bool sent) {
    return std::to_string(1375300000 + i * 3607) + ".M" + std::to_string(i) + (sent ? "S" : "R") + "P7.fixture";
}

std::string MboxOf(int first, int count, bool sent) {
    std::string box;
    for (int i = first; i < first + count; ++i) {
        box += "From someone@example.org Sat Aug 24 10:00:00 2013\n" + Mail(i, sent) + "\n";
    }
    return box;
}

// Message `i` as a row of a Thunderbird summary (key i + 1), its cells varying as Mail's headers do;
// some rows have a received date, some no date at all.
MsfRow SummaryRow(int i, bool sent) {
    const std::string other = kNames[i % 5];
    const std::string me = "Me <me@example.org>";
    std::string to = i % 7 == 3 ? "" : (sent ? other : me);
    if (!to.empty() && i % 3 == 0) {
        to += ", " + std::string(kNames[(i + 2) % 5]);
    }
    const std::uint32_t date = i % 9 == 4 ? 0 : 1375300000 + static_cast<std::uint32_t>(i) * 3607;
    const std::uint32_t received = !sent && i % 3 == 1 && date != 0 ? date + 120 : 0;
    return MsfRow(static_cast<std::uint32_t>(i + 1), sent ? me : other, to, date, received, 1,
                  i % 4 == 1 ? kNames[(i + 1) % 5] : "");
}

// A summary of messages first.. (count of them), message 6 expunged but still a row, as Thunderbird
// leaves it until the folder is compacted.
std::string SummaryOf(int first, int count, bool sent, std::uint32_t keyBase = 0) {
    std::vector<MsfRow> rows;
    for (int i = first; i < first + count; ++i) {
        MsfRow row = SummaryRow(i, sent);
        row.key += keyBase;
        if (i == 6) {
            row.flags = 0x9;
        }
        rows.push_back(row);
    }
    return MsfText(rows);
}

// A Thunderbird profile whose default account keeps its Local Folders as mbox files (or, with
// `maildir`, as maildir folders), each beside the summary Thunderbird keeps of it.
void WriteThunderbirdPrefs(const fs::path& profile, bool maildir) {
    WriteFile(profile / "prefs.js",
              std::string("user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                          "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                          "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                          "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                          "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                          "user_pref(\"mail.server.server1.type\", \"none\");\n") +
                  (maildir ? "user_pref(\"mail.server.server1.storeContractID\", "
                             "\"@mozilla.org/msgstore/maildirstore;1\");\n"
                           : ""));
}

enum class Kind { Maildir, Mbox, Thunderbird, Evolution, Geary, Mh, ThunderbirdLocal, ThunderbirdMaildir };

// The senders and recipients of the summary-database fixtures, as the clients keep them.
const char* const kPeople[] = {"Billing <billing@example.com>", "=?UTF-8?B?w4lsb2RpZQ==?= <elodie@example.fr>",
                               "office@example.com", "\"Smith, Jo\" <jo@example.net>",
                               "=?ISO-8859-1?Q?J=F6rg?= <joerg@example.de>"};

std::int64_t SentUnix(int i) {
    return 1375300000 + std::int64_t{i} * 3607;
}

struct Outputs {
    int code = -1;
    std::string script, csv, json;
};

class SummaryCache : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillet-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        fs::create_directories(m_dir / "home");
    }
    void TearDown() override {
        m_client.reset();
        std::error_code ignored;
        fs::permissions(m_dir / "cache", fs::perms::owner_all, ignored);
        fs::remove_all(m_dir, ignored);
    }

    fs::path Maildir() const { return m_dir / "Maildir"; }
    fs::path Inbox() const { return m_dir / "mbox" / "Inbox"; }
    fs::path Sent() const { return m_dir / "mbox" / "Sent"; }
    fs::path CacheFolder() const { return m_dir / "cache" / "quillet"; }
    fs::path Profile() const { return m_dir / "thunderbird"; }
    // An IMAP account without offline copies: its folders are their summaries alone.
    fs::path ServerFolder() const { return Profile() / "ImapMail" / "imap.example.org"; }
    fs::path SentMsf() const { return ServerFolder() / "Sent.msf"; }
    fs::path Mh() const { return m_dir / "Mail"; }
    fs::path LocalFolders() const { return Profile() / "Mail" / "Local Folders"; }

    fs::path EvolutionDb() const { return m_dir / "evolution" / "folders.db"; }
    fs::path GearyDb() const { return m_dir / "geary" / "geary.db"; }

    // Evolution's folders.db of an IMAP account: 40 rows in INBOX, 12 in Sent, and a Drafts folder.
    void WriteEvolution() {
        mailtest::CamelWriter db(EvolutionDb());
        db.AddFolder("INBOX");
        db.AddFolder("Sent");
        db.AddFolder("Drafts");
        for (int i = 0; i < 40; ++i) {
            // Some rows without a received date: their date sent counts.
            db.AddRow("INBOX", {std::to_string(i + 1), kPeople[i % 5], "Me <me@example.org>", SentUnix(i),
                                i % 6 == 2 ? 0 : SentUnix(i) + 60});
        }
        for (int i = 0; i < 12; ++i) {
            const std::string to = std::string(kPeople[i % 5]) + (i % 3 == 0 ? ", " + std::string(kPeople[4]) : "");
            db.AddRow("Sent", {std::to_string(i + 1), "Me <me@example.org>", to, SentUnix(i), 0});
        }
        db.AddRow("Drafts", {"1", "Me <me@example.org>", kPeople[0], SentUnix(1), 0});
    }

    // Geary's database: 40 messages in its INBOX, 12 in Sent (marked \Sent), one in Archive.
    void WriteGeary() {
        fs::create_directories(GearyDb().parent_path());
        mailtest::MakeGearyDatabase(GearyDb());
        mailtest::GearyWriter db(GearyDb());
        const std::int64_t inbox = db.AddFolder("INBOX", std::nullopt, "");
        const std::int64_t sent = db.AddFolder("Sent", std::nullopt, "\\Sent");
        const std::int64_t archive = db.AddFolder("Archive", std::nullopt, "");
        for (int i = 0; i < 40; ++i) {
            const std::int64_t m =
                db.AddMessage({kPeople[i % 5], "Me <me@example.org>", SentUnix(i),
                               i % 6 == 2 ? std::nullopt : std::optional<std::int64_t>(SentUnix(i) + 60)});
            db.Place(m, inbox, i + 1);
        }
        for (int i = 0; i < 12; ++i) {
            db.Place(db.AddMessage({"Me <me@example.org>", kPeople[i % 5], SentUnix(i), std::nullopt}), sent, i + 1);
        }
        db.Place(db.AddMessage({kPeople[1], "Me <me@example.org>", SentUnix(3), std::nullopt}), archive, 1);
    }

    void WriteStore(Kind kind) {
        if (kind == Kind::Evolution || kind == Kind::Geary) {
            kind == Kind::Evolution ? WriteEvolution() : WriteGeary();
            AgeAll(m_dir / (kind == Kind::Evolution ? "evolution" : "geary"));
            return;
        }
        if (kind == Kind::Maildir) {
            for (int i = 0; i < 40; ++i) {
                const std::string name = MaildirName(i, false);
                WriteFile(Maildir() / (i % 5 == 0 ? "new" : "cur") / (i % 5 == 0 ? name : name + ":2,S"),
                          Mail(i, false));
            }
            for (int i = 0; i < 12; ++i) {
                WriteFile(Maildir() / ".Sent" / "cur" / (MaildirName(i, true) + ":2,S"), Mail(i, true));
            }
            fs::create_directories(Maildir() / "tmp");
            AgeAll(Maildir());
        } else if (kind == Kind::Mbox) {
            WriteFile(Inbox(), MboxOf(0, 40, false));
            WriteFile(Sent(), MboxOf(0, 12, true));
            AgeAll(m_dir / "mbox");
        } else if (kind == Kind::Thunderbird) {
            WriteFile(Profile() / "prefs.js", testsupport::ImapAccountPrefs());
            WriteFile(ServerFolder() / "INBOX.msf", SummaryOf(0, 41, false));
            WriteFile(SentMsf(), SummaryOf(0, 13, true));
            AgeAll(Profile());
        } else if (kind == Kind::Mh) {
            // Message i is file i + 1, as nmh's inc numbers them.
            for (int i = 0; i < 40; ++i) {
                WriteFile(Mh() / "inbox" / std::to_string(i + 1), Mail(i, false));
            }
            WriteFile(Mh() / "inbox" / ".mh_sequences", "unseen: 31-40\n");
            for (int i = 0; i < 12; ++i) {
                WriteFile(Mh() / "sent" / std::to_string(i + 1), Mail(i, true));
            }
            AgeAll(Mh());
        } else if (kind == Kind::ThunderbirdLocal) {
            WriteThunderbirdPrefs(Profile(), false);
            WriteFile(LocalFolders() / "Inbox", MboxOf(0, 40, false));
            WriteFile(LocalFolders() / "Inbox.msf", SummaryOf(0, 40, false));
            WriteFile(LocalFolders() / "Sent", MboxOf(0, 12, true));
            WriteFile(LocalFolders() / "Sent.msf", SummaryOf(0, 12, true));
            AgeAll(Profile());
        } else {
            WriteThunderbirdPrefs(Profile(), true);
            for (int i = 0; i < 40; ++i) {
                WriteFile(LocalFolders() / "Inbox" / "cur" / std::to_string(1375300000 + i), Mail(i, false));
            }
            WriteFile(LocalFolders() / "Inbox.msf", SummaryOf(0, 40, false));
            for (int i = 0; i < 12; ++i) {
                WriteFile(LocalFolders() / "Sent" / "cur" / std::to_string(1375300000 + i), Mail(i, true));
            }
            WriteFile(LocalFolders() / "Sent.msf", SummaryOf(0, 12, true));
            AgeAll(Profile());
        }
    }

    std::string Store(Kind kind) const {
        switch (kind) {
        case Kind::Maildir:
            return "maildir:" + Maildir().string();
        case Kind::Mbox:
            return "mbox:" + Inbox().string() + "," + Sent().string();
        case Kind::Evolution:
            return "evolution:" + EvolutionDb().parent_path().string();
        case Kind::Geary:
            return "geary:" + GearyDb().parent_path().string();
        case Kind::Mh:
            return "mh:" + Mh().string();
        case Kind::Thunderbird:
        case Kind::ThunderbirdLocal:
        case Kind::ThunderbirdMaildir:
            break;
        }
        return "thunderbird:" + Profile().string();
    }

    pid_t Spawn(Kind kind, const std::string& tag, bool cache,
                const std::map<std::string, std::string>& extraEnv = {}) {
        std::vector<std::string> args = {QUILLET_REPORT_PATH,
                                         "--store",
                                         Store(kind),
                                         "--whole",
                                         "--quiet",
                                         "--now",
                                         "2026-12-22",
                                         "--script",
                                         (m_dir / (tag + ".js")).string(),
                                         "--csv",
                                         (m_dir / (tag + ".csv")).string(),
                                         "--json",
                                         (m_dir / (tag + ".json")).string()};
        if (!m_json) {
            args.resize(args.size() - 2);
        }
        args.insert(args.end(), m_args.begin(), m_args.end());
        if (!cache) {
            args.push_back("--no-cache");
        } else if (m_recheck) {
            args.push_back("--recheck");
        }
        std::map<std::string, std::string> envMap = {
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "Europe/Berlin"},
            {"LANG", "C.UTF-8"},
            {"HOME", (m_dir / "home").string()},
            {"XDG_DATA_HOME", (m_dir / "data").string()},
            {"XDG_CACHE_HOME", (m_dir / "cache").string()},
        };
        // A sanitizer build's children report as the test's own settings say.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                envMap[name] = value;
            }
        }
        for (const auto& [name, value] : m_env) {
            envMap[name] = value;
        }
        for (const auto& [name, value] : extraEnv) {
            envMap[name] = value;
        }
        std::vector<std::string> env;
        for (const auto& [name, value] : envMap) {
            env.push_back(name + "=" + value);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    Outputs Wait(pid_t pid, const std::string& tag) {
        Outputs out;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        out.script = ReadFile(m_dir / (tag + ".js"));
        out.csv = ReadFile(m_dir / (tag + ".csv"));
        out.json = ReadFile(m_dir / (tag + ".json"));
        return out;
    }

    Outputs Run(Kind kind, const std::string& tag, bool cache) { return Wait(Spawn(kind, tag, cache), tag); }

    // The log written so far.
    std::string Log() const { return ReadFile(m_dir / "data" / "fenwold" / "Tovane" / "Quillet_Log.txt"); }

    // The cache log lines written so far.
    std::string CacheLog() const {
        const std::string log = Log();
        std::string lines;
        for (std::size_t at = 0; (at = log.find("summary cache", at)) != std::string::npos;) {
            const std::size_t end = log.find('\n', at);
            lines += log.substr(at, end - at) + "\n";
            at = end;
        }
        return lines;
    }

    std::vector<fs::path> CacheFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(CacheFolder(), ec), end; !ec && it != end; it.increment(ec)) {
            files.push_back(it->path());
        }
        return files;
    }

    // Both runs ended alike: whole (code 0) with the same outputs, or failed (code 1) with none.
    void ExpectSame(const Outputs& cached, const Outputs& reference, const std::string& what, int code = 0) {
        EXPECT_EQ(cached.code, code) << what;
        EXPECT_EQ(reference.code, code) << what;
        EXPECT_EQ(reference.script.empty(), code != 0) << what;
        EXPECT_EQ(cached.script, reference.script) << what;
        EXPECT_EQ(cached.csv, reference.csv) << what;
        EXPECT_EQ(cached.json, reference.json) << what;
    }

    fs::path m_dir;
    bool m_recheck = false;                       // the runs with the cache check every file
    bool m_json = true;                           // the runs write the JSON report (and count conversations)
    std::vector<std::string> m_args;              // more arguments for every run
    std::map<std::string, std::string> m_env;     // for every run
    std::unique_ptr<mailtest::WriterDb> m_client; // the mail client's connection, open across runs
};

struct Change {
    const char* name;
    Kind kind;
    std::function<void(SummaryCache&)> apply;
    std::function<void(SummaryCache&)> before = nullptr; // to the store before the first run
    const char* log = nullptr;                           // a line the second run logs: the cache was not passed over
    const char* thirdLog = nullptr;                      // a line the third run logs
    // The runs with the cache check every file (--recheck): a file rewritten in place leaves its
    // folder's directories as they were, so without it the change shows only once the folder changes.
    bool recheck = false;
    int code = 0; // how the runs after the change end: 1 when a folder cannot be read (nothing is written)
};

// Makes `path` the file `bytes` as a writer that renames a new file over the old one does.
void RenameOver(const fs::path& path, const std::string& bytes) {
    WriteFile(path.string() + ".new", bytes);
    fs::rename(path.string() + ".new", path);
}

// The modification time of `path`, to the nanosecond.
struct timespec MtimeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

void SetMtime(const fs::path& path, const struct timespec& mtime) {
    const struct timespec times[2] = {mtime, mtime};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Writes `bytes` over the start of `path` in place (the same inode).
void WriteInPlace(const fs::path& path, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A summary's bytes with one sender's address changed to another of the same length.
std::string WithSenderChanged(const fs::path& msf) {
    std::string bytes = ReadFile(msf);
    const std::size_t at = bytes.find("<billing@");
    if (at != std::string::npos) {
        bytes.replace(at, 9, "<zilling@");
    }
    return bytes;
}

// 2100-01-01: a time in the future whatever the clock says.
void SetFutureTime(const fs::path& path) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = 4102444800;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Makes `twin` a message of another sender with the size and modification time of `file`: after a
// renumbering only the inode tells them apart.
void WriteLookAlike(const fs::path& file, const fs::path& twin) {
    std::string bytes = ReadFile(file);
    const std::size_t at = bytes.find('@');
    ASSERT_NE(at, std::string::npos);
    bytes[at - 1] = bytes[at - 1] == 'q' ? 'r' : 'q';
    WriteFile(twin, bytes);
    SetAge(file, -7200);
    SetAge(twin, -7200);
}

fs::path FindIn(const fs::path& dir, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            return entry.path();
        }
    }
    return {};
}

void CorruptCacheFile(SummaryCache& test, const std::function<void(std::string&)>& edit);

} // namespace

// Every change between two runs: the second run (cache on) gives what a run without the cache gives,
// and so does a third (over the cache the second one wrote).
TEST_F(SummaryCache, SecondRunEqualsRunWithoutCacheAfterEveryChange) {
    const std::vector<Change> changes = {
        {"nothing changed", Kind::Maildir, [](SummaryCache&) {}},
        {"a message added", Kind::Maildir,
         [](SummaryCache& t) {
             WriteFile(t.Maildir() / "new" / MaildirName(50, false), Mail(50, false));
             WriteFile(t.Maildir() / ".Sent" / "cur" / (MaildirName(51, true) + ":2,S"), Mail(51, true));
         }},
        {"a message deleted", Kind::Maildir,
         [](SummaryCache& t) { fs::remove(FindIn(t.Maildir() / "cur", MaildirName(7, false))); }},
        {"flags renamed, new/ to cur/", Kind::Maildir,
         [](SummaryCache& t) {
             const fs::path old = FindIn(t.Maildir() / "cur", MaildirName(8, false));
             fs::rename(old, old.string() + "RT");
             const fs::path fresh = FindIn(t.Maildir() / "new", MaildirName(10, false));
             fs::rename(fresh, t.Maildir() / "cur" / (MaildirName(10, false) + ":2,S"));
         }},
        {"content replaced under the same name", Kind::Maildir,
         [](SummaryCache& t) {
             // Another sender and date, another size; the old time is kept, as a careless tool would.
             const fs::path file = FindIn(t.Maildir() / "cur", MaildirName(9, false));
             WriteFile(file, Mail(13, false));
             SetAge(file, -3600);
         },
         nullptr, nullptr, nullptr, true},
        {"content rewritten in place, same size", Kind::Maildir,
         [](SummaryCache& t) {
             // Another sender address of the same length, written over the old bytes.
             const fs::path file = FindIn(t.Maildir() / "cur", MaildirName(11, false));
             std::string bytes = ReadFile(file);
             bytes.replace(bytes.find("<elodie@"), 8, "<elodix@");
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         },
         nullptr, nullptr, nullptr, true},
        {"a file from a clock that went back", Kind::Maildir,
         [](SummaryCache& t) {
             // Dated in the future at the first run, rewritten since with the same size and time.
             const fs::path file = FindIn(t.Maildir() / "cur", MaildirName(12, false));
             std::string bytes = ReadFile(file);
             bytes.replace(bytes.find("From: office@"), 13, "From: offica@");
             WriteFile(file, bytes);
             SetFutureTime(file);
         },
         [](SummaryCache& t) { SetFutureTime(FindIn(t.Maildir() / "cur", MaildirName(12, false))); }, nullptr, nullptr,
         true},
        {"the Sent folder removed", Kind::Maildir, [](SummaryCache& t) { fs::remove_all(t.Maildir() / ".Sent"); }},
        {"the oldest messages deleted, more than a few", Kind::Maildir,
         [](SummaryCache& t) {
             // Every remaining row stands many places before where the walk finds it now.
             for (int i = 0; i < 25; ++i) {
                 for (const char* sub : {"new", "cur"}) {
                     if (const fs::path file = FindIn(t.Maildir() / sub, MaildirName(i, false)); !file.empty()) {
                         fs::remove(file);
                     }
                 }
             }
         },
         nullptr, "updated, 15 of 15 messages from the cache"},
        {"names without a time, one deleted and one added", Kind::Maildir,
         [](SummaryCache& t) {
             fs::remove(t.Maildir() / "cur" / "untimed3:2,S");
             WriteFile(t.Maildir() / "cur" / "untimed3a:2,S", Mail(53, false));
             SetAge(t.Maildir() / "cur" / "untimed3a:2,S", -3600);
         },
         [](SummaryCache& t) {
             // All of one place in the walk's order: found by name among them.
             for (int i = 0; i < 40; ++i) {
                 const fs::path file = FindIn(t.Maildir() / (i % 5 == 0 ? "new" : "cur"), MaildirName(i, false));
                 fs::rename(file, t.Maildir() / "cur" / ("untimed" + std::to_string(i) + ":2,S"));
             }
         },
         "updated, 39 of 40 messages from the cache"},
        {"nothing changed", Kind::Mbox, [](SummaryCache&) {}},
        {"mail appended", Kind::Mbox,
         [](SummaryCache& t) {
             std::ofstream(t.Inbox(), std::ios::app | std::ios::binary) << MboxOf(60, 3, false);
             std::ofstream(t.Sent(), std::ios::app | std::ios::binary) << MboxOf(70, 1, true);
         }},
        {"compacted (a message expunged, the file replaced)", Kind::Mbox,
         [](SummaryCache& t) {
             WriteFile(t.m_dir / "mbox" / "Inbox.new", MboxOf(1, 39, false) + MboxOf(80, 1, false));
             fs::rename(t.m_dir / "mbox" / "Inbox.new", t.Inbox());
         }},
        {"rewritten in place, then appended to", Kind::Mbox,
         [](SummaryCache& t) {
             // A sender in the middle gives way to a same-sized other: the last header block and every
             // offset are unchanged, so the rows must not be trusted by offset alone.
             std::string box = ReadFile(t.Inbox());
             const std::size_t at = box.rfind("From: ", box.find("Subject: message 20\r\n"));
             ASSERT_EQ(box.compare(at, 22, "From: Billing <billing"), 0);
             box.replace(at, 22, "From: Zilling <zilling");
             box += MboxOf(90, 1, false);
             WriteFile(t.Inbox(), box);
         }},
        {"rewritten in place, the same size, its time set back", Kind::Mbox,
         [](SummaryCache& t) {
             // As `touch -d`, `rsync -t --inplace` or a restore over the file leave it: only the time
             // of the change tells.
             const struct timespec mtime = MtimeOf(t.Inbox());
             std::string box = ReadFile(t.Inbox());
             const std::size_t at = box.rfind("From: ", box.find("Subject: message 20\r\n"));
             box.replace(at, 22, "From: Zilling <zilling");
             WriteInPlace(t.Inbox(), box);
             SetMtime(t.Inbox(), mtime);
         },
         nullptr, "Inbox: updated, 39 of 40 messages from the cache"},
        {"nothing changed", Kind::Thunderbird, [](SummaryCache&) {}},
        // The changed summaries are dated a minute back, so that the second run's cache proves them
        // unchanged to the third.
        {"a commit group appended: a new message", Kind::Thunderbird,
         [](SummaryCache& t) {
             std::ofstream(t.SentMsf(), std::ios::app | std::ios::binary)
                 << MsfGroup(2, "{1:^80 " + MsfRowText(SummaryRow(20, true)) + "}");
             SetAge(t.SentMsf(), -60);
         },
         nullptr, "Sent.msf: rebuilt, 0 of 13 messages from the cache",
         "Sent.msf: used, 13 of 13 messages from the cache"},
        {"a commit group appended: a message expunged", Kind::Thunderbird,
         [](SummaryCache& t) {
             std::ofstream(t.SentMsf(), std::ios::app | std::ios::binary) << MsfGroup(2, "[3:^80(^88=9)]");
             SetAge(t.SentMsf(), -60);
         },
         nullptr, "Sent.msf: rebuilt, 0 of 11 messages from the cache"},
        {"a commit group appended: a message's cells written anew", Kind::Thunderbird,
         [](SummaryCache& t) {
             // Another recipient and date under the same key, the row's every cell replaced.
             MsfRow row = SummaryRow(4, true);
             row.recipients = "Zed <zed@example.org>";
             row.date += 86400 * 40;
             std::ofstream(t.SentMsf(), std::ios::app | std::ios::binary) << MsfGroup(2, MsfRowText(row, "-", ":^80"));
             SetAge(t.SentMsf(), -60);
         }},
        {"repaired: the same messages under new keys, renamed over", Kind::Thunderbird,
         [](SummaryCache& t) {
             RenameOver(t.SentMsf(), SummaryOf(0, 13, true, 1000));
             SetAge(t.SentMsf(), -60);
         },
         nullptr, nullptr, "Sent.msf: used, 12 of 12 messages from the cache"},
        {"compacted: the expunged row dropped and one more gone, renamed over", Kind::Thunderbird,
         [](SummaryCache& t) {
             std::vector<MsfRow> rows;
             for (int i = 0; i < 13; ++i) {
                 if (i != 6 && i != 9) {
                     rows.push_back(SummaryRow(i, true));
                 }
             }
             RenameOver(t.SentMsf(), MsfText(rows));
             SetAge(t.SentMsf(), -60);
         }},
        {"replaced by one of the same size and time, another inode", Kind::Thunderbird,
         [](SummaryCache& t) {
             const struct timespec mtime = MtimeOf(t.SentMsf());
             const std::string bytes = WithSenderChanged(t.SentMsf());
             ASSERT_NE(bytes, ReadFile(t.SentMsf()));
             WriteFile(t.SentMsf().string() + ".new", bytes);
             SetMtime(t.SentMsf().string() + ".new", mtime);
             fs::rename(t.SentMsf().string() + ".new", t.SentMsf());
         },
         nullptr, "Sent.msf: not used, the summary file changed"},
        {"rewritten in place, the same size, its time set back", Kind::Thunderbird,
         [](SummaryCache& t) {
             // As `touch -d`, `rsync -t --inplace` or a restore over the file leave it: only the time
             // of the change tells.
             const struct timespec mtime = MtimeOf(t.SentMsf());
             WriteInPlace(t.SentMsf(), WithSenderChanged(t.SentMsf()));
             SetMtime(t.SentMsf(), mtime);
         },
         nullptr, "Sent.msf: not used, the summary file changed"},
        {"changed twice within one tick of its clock", Kind::Thunderbird,
         [](SummaryCache& t) {
             // Rewritten in place after the first run, its size and time as they were: the time was
             // too recent at the first run to prove anything.
             const struct timespec mtime = MtimeOf(t.SentMsf());
             WriteInPlace(t.SentMsf(), WithSenderChanged(t.SentMsf()));
             SetMtime(t.SentMsf(), mtime);
         },
         [](SummaryCache& t) { SetAge(t.SentMsf(), 0); }, "Sent.msf: not written, the summary changed"},
        {"a commit group cut short", Kind::Thunderbird,
         [](SummaryCache& t) {
             const std::string group = MsfGroup(2, "{1:^80 " + MsfRowText(SummaryRow(21, true)) + "}");
             std::ofstream(t.SentMsf(), std::ios::app | std::ios::binary) << group.substr(0, group.size() / 2);
             SetAge(t.SentMsf(), -60);
         }},
        {"torn: the summary cut inside a value", Kind::Thunderbird,
         [](SummaryCache& t) {
             std::string bytes = ReadFile(t.SentMsf());
             bytes.resize(bytes.find("jo@example.net"));
             WriteFile(t.SentMsf(), bytes);
         },
         nullptr, "Sent.msf: byte ", nullptr, false, 1},
        {"garbage in place of the summary", Kind::Thunderbird,
         [](SummaryCache& t) { RenameOver(t.SentMsf(), "this is no summary ((( [[ \n"); }, nullptr,
         "Sent.msf: byte 0: not a Mork 1.4 file", nullptr, false, 1},
        {"nothing changed", Kind::Mh, [](SummaryCache&) {}},
        {"a message added", Kind::Mh,
         [](SummaryCache& t) {
             WriteFile(t.Mh() / "inbox" / "41", Mail(50, false));
             WriteFile(t.Mh() / "sent" / "13", Mail(51, true));
         }},
        {"a message deleted", Kind::Mh, [](SummaryCache& t) { fs::remove(t.Mh() / "inbox" / "8"); }},
        {"a message refiled to the Sent folder", Kind::Mh,
         [](SummaryCache& t) { fs::rename(t.Mh() / "inbox" / "9", t.Mh() / "sent" / "13"); }, nullptr,
         "sent: updated, 12 of 13 messages from the cache"},
        {"packed: messages removed, the rest renumbered from 1", Kind::Mh,
         [](SummaryCache& t) {
             // As nmh's rmm and `folder -pack` leave it: the removed ones kept as ",N", every other
             // file renamed down, so each number now names the message that came three after it.
             for (int n = 1; n <= 3; ++n) {
                 fs::rename(t.Mh() / "inbox" / std::to_string(n), t.Mh() / "inbox" / ("," + std::to_string(n)));
             }
             for (int n = 4; n <= 40; ++n) {
                 fs::rename(t.Mh() / "inbox" / std::to_string(n), t.Mh() / "inbox" / std::to_string(n - 3));
             }
         },
         [](SummaryCache& t) { WriteLookAlike(t.Mh() / "inbox" / "1", t.Mh() / "inbox" / "4"); },
         "inbox: updated, 0 of 37 messages from the cache"},
        {"two messages swapped numbers", Kind::Mh,
         [](SummaryCache& t) {
             fs::rename(t.Mh() / "inbox" / "5", t.Mh() / "inbox" / "tmp");
             fs::rename(t.Mh() / "inbox" / "6", t.Mh() / "inbox" / "5");
             fs::rename(t.Mh() / "inbox" / "tmp", t.Mh() / "inbox" / "6");
         },
         [](SummaryCache& t) { WriteLookAlike(t.Mh() / "inbox" / "5", t.Mh() / "inbox" / "6"); },
         "inbox: updated, 38 of 40 messages from the cache"},
        {"rewritten under the same number, another size, the same time", Kind::Mh,
         [](SummaryCache& t) {
             WriteFile(t.Mh() / "inbox" / "10", Mail(13, false) + "\r\nmore");
             SetAge(t.Mh() / "inbox" / "10", -3600);
         },
         nullptr, nullptr, nullptr, true},
        {"rewritten in place under the same number, the same size", Kind::Mh,
         [](SummaryCache& t) {
             const fs::path file = t.Mh() / "inbox" / "12";
             std::string bytes = ReadFile(file);
             bytes.replace(bytes.find("<elodie@"), 8, "<elodix@");
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         },
         nullptr, nullptr, nullptr, true},
        {"only .mh_sequences changed", Kind::Mh,
         [](SummaryCache& t) { WriteFile(t.Mh() / "inbox" / ".mh_sequences", "unseen: 35-40\ncur: 12\n"); }, nullptr,
         "inbox: used, 40 of 40 messages from the cache"},
        {"nothing changed", Kind::ThunderbirdLocal, [](SummaryCache&) {}},
        {"compacted: the Inbox file replaced without an expunged message", Kind::ThunderbirdLocal,
         [](SummaryCache& t) {
             WriteFile(t.LocalFolders() / "Inbox.tmp", MboxOf(0, 17, false) + MboxOf(18, 22, false));
             fs::rename(t.LocalFolders() / "Inbox.tmp", t.LocalFolders() / "Inbox");
             WriteFile(t.LocalFolders() / "Inbox.msf", SummaryOf(0, 39, false));
         },
         nullptr, "Sent: used, 12 of 12 messages from the cache"},
        {"repaired: the summary rebuilt, the folder file as it was", Kind::ThunderbirdLocal,
         [](SummaryCache& t) {
             // The same messages under new keys, renamed over the old summary.
             RenameOver(t.LocalFolders() / "Sent.msf", SummaryOf(0, 12, true, 1000));
         },
         nullptr, "Sent: used, 12 of 12 messages from the cache"},
        {"mail delivered to the Inbox", Kind::ThunderbirdLocal,
         [](SummaryCache& t) {
             std::ofstream(t.LocalFolders() / "Inbox", std::ios::app | std::ios::binary) << MboxOf(60, 2, false);
         },
         nullptr, "Inbox: updated, 40 of 42 messages from the cache"},
        {"nothing changed", Kind::ThunderbirdMaildir, [](SummaryCache&) {}},
        {"a message deleted, one added", Kind::ThunderbirdMaildir,
         [](SummaryCache& t) {
             fs::remove(t.LocalFolders() / "Inbox" / "cur" / "1375300004");
             WriteFile(t.LocalFolders() / "Sent" / "cur" / "1375300100", Mail(55, true));
         },
         nullptr, "Inbox: updated, 39 of 39 messages from the cache"},
        {"cache file truncated", Kind::Maildir,
         [](SummaryCache& t) { CorruptCacheFile(t, [](std::string& b) { b.resize(b.size() / 2); }); }},
        {"cache file with a flipped byte", Kind::Mbox,
         [](SummaryCache& t) { CorruptCacheFile(t, [](std::string& b) { b[b.size() - 9] ^= 0x20; }); }},
        {"cache from an older format", Kind::Maildir,
         [](SummaryCache& t) { CorruptCacheFile(t, [](std::string& b) { --b[8]; }); }, nullptr,
         "ignored, written by another version"},
        {"cache from a build that decodes otherwise", Kind::Mbox,
         [](SummaryCache& t) {
             CorruptCacheFile(t, [](std::string& b) {
                 b[16] ^= 1; // the build stamp, then the checksum made good again
                 XXH3_state_t* state = XXH3_createState();
                 XXH3_64bits_reset(state);
                 XXH3_64bits_update(state, b.data(), 32);
                 XXH3_64bits_update(state, b.data() + 40, b.size() - 40);
                 const XXH64_hash_t sum = XXH3_64bits_digest(state);
                 XXH3_freeState(state);
                 std::memcpy(b.data() + 32, &sum, 8);
             });
         },
         nullptr, "ignored, written by another build"},
        {"cache file emptied", Kind::Mbox,
         [](SummaryCache& t) { CorruptCacheFile(t, [](std::string& b) { b.clear(); }); }},
        {"cache folder not writable", Kind::Maildir,
         [](SummaryCache& t) {
             // A file where the folder should be: nothing can be written there, even by root.
             fs::remove_all(t.CacheFolder());
             WriteFile(t.CacheFolder(), "not a folder");
             WriteFile(t.Maildir() / "new" / MaildirName(52, false), Mail(52, false));
         }},
    };
    // Also with a Maildir folder walked a few messages at a time: the cache's rows are found and kept by
    // their place in the whole walk, across the listing's windows.
    for (const char* window : {"", "300"}) {
        m_env["QUILLET_MAILDIR_WINDOW"] = window;
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (*window != '\0' ? ", in windows of 300 bytes" : ""));
            TearDown();
            SetUp();
            m_recheck = change.recheck;
            WriteStore(change.kind);
            if (change.before) {
                change.before(*this);
            }
            const Outputs first = Run(change.kind, "first", true);
            ASSERT_EQ(first.code, 0);
            ASSERT_FALSE(CacheFiles().empty());
            if (change.kind != Kind::Maildir && change.kind != Kind::Mbox) {
                // Both folders of the store are sections of one file.
                EXPECT_EQ(CacheFiles().size(), 1u);
            }
            change.apply(*this);
            const std::size_t logBefore = Log().size();
            const Outputs second = Run(change.kind, "second", true);
            const std::string secondLog = Log().substr(logBefore);
            const Outputs reference = Run(change.kind, "reference", false);
            ExpectSame(second, reference, change.name, change.code);
            if (change.log != nullptr) {
                EXPECT_NE(secondLog.find(change.log), std::string::npos) << secondLog;
            }
            const std::size_t thirdLogBefore = Log().size();
            const Outputs third = Run(change.kind, "third", true);
            ExpectSame(third, reference, std::string(change.name) + ", third run", change.code);
            if (change.thirdLog != nullptr) {
                EXPECT_NE(Log().substr(thirdLogBefore).find(change.thirdLog), std::string::npos)
                    << Log().substr(thirdLogBefore);
            }
            if (std::string(change.name) == "nothing changed") {
                // Not vacuous: the second run took every message from the cache.
                EXPECT_NE(CacheLog().find(change.kind == Kind::Mbox ? "used, 40 of 40" : "used, 40 of 40 messages"),
                          std::string::npos)
                    << CacheLog();
                EXPECT_NE(CacheLog().find("used, 12 of 12"), std::string::npos) << CacheLog();
                ExpectSame(second, first, "unchanged store");
            }
            if (std::string(change.name) == "mail appended") {
                EXPECT_NE(CacheLog().find("updated, 40 of 43 messages from the cache"), std::string::npos)
                    << CacheLog();
            }
        }
    }
}

namespace {

void CorruptCacheFile(SummaryCache& test, const std::function<void(std::string&)>& edit) {
    const std::vector<fs::path> files = test.CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = ReadFile(files.front());
    edit(bytes);
    WriteFile(files.front(), bytes);
}

} // namespace

namespace {

// The walk's wait for a directory's times to be older than the cache's settle window (two seconds).
void PassSettleWindow() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
}

} // namespace

// A folder whose directories are as they were when its section was written, and settled, is taken from
// the cache without a listing; every change to a folder (a flag renamed, a delivery into new/, a delete,
// a folder's time set back with touch -d) is seen, whether the run comes within the settle window of the
// change or after it, and every run gives what a run without the cache gives. The stores are written
// side by side and run phase by phase, so that the test waits for the window three times in all.
TEST_F(SummaryCache, UnchangedFoldersAreNotListedAndEveryChangeIsSeen) {
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(SummaryCache&)> apply; // null: nothing changes
        bool within;                              // the second run comes right after the change
        fs::path dir = {};
        Outputs reference = {};
    };
    const auto flagRenamed = [](SummaryCache& t) {
        const fs::path file = FindIn(t.Maildir() / "cur", MaildirName(8, false));
        fs::rename(file, file.string() + "R");
    };
    const auto delivered = [](SummaryCache& t) {
        // As a delivery agent does: written in tmp/, then renamed into new/.
        WriteFile(t.Maildir() / "tmp" / MaildirName(60, false), Mail(60, false));
        fs::rename(t.Maildir() / "tmp" / MaildirName(60, false), t.Maildir() / "new" / MaildirName(60, false));
    };
    const auto deleted = [](SummaryCache& t) { fs::remove(FindIn(t.Maildir() / "cur", MaildirName(7, false))); };
    const auto touchedBack = [](SummaryCache& t) {
        // A flag renamed in the Sent folder, then its cur/ given back its old time: only the status
        // change time tells.
        const fs::path cur = t.Maildir() / ".Sent" / "cur";
        const struct timespec mtime = MtimeOf(cur);
        const fs::path file = FindIn(cur, MaildirName(3, true));
        fs::rename(file, file.string() + "T");
        SetMtime(cur, mtime);
        ASSERT_EQ(MtimeOf(cur).tv_nsec, mtime.tv_nsec);
    };
    const auto mhAdded = [](SummaryCache& t) { WriteFile(t.Mh() / "inbox" / "41", Mail(61, false)); };
    const auto mhDeleted = [](SummaryCache& t) { fs::remove(t.Mh() / "sent" / "4"); };
    std::vector<Case> cases = {
        {"nothing changed", Kind::Maildir, nullptr, false},
        {"a flag renamed", Kind::Maildir, flagRenamed, true},
        {"a flag renamed", Kind::Maildir, flagRenamed, false},
        {"a delivery into new/", Kind::Maildir, delivered, true},
        {"a delivery into new/", Kind::Maildir, delivered, false},
        {"a message deleted", Kind::Maildir, deleted, true},
        {"a message deleted", Kind::Maildir, deleted, false},
        {"a folder touched back to its old time", Kind::Maildir, touchedBack, true},
        {"a folder touched back to its old time", Kind::Maildir, touchedBack, false},
        {"nothing changed", Kind::Mh, nullptr, false},
        {"a message added", Kind::Mh, mhAdded, true},
        {"a message added", Kind::Mh, mhAdded, false},
        {"a message deleted", Kind::Mh, mhDeleted, true},
        {"a message deleted", Kind::Mh, mhDeleted, false},
    };
    const fs::path base = m_dir;
    const auto each = [&](const std::function<void(Case&)>& step) {
        for (Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (c.within ? ", within the settle window" : ", after it"));
            m_dir = c.dir;
            step(c);
        }
        m_dir = base;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].dir = base / ("case" + std::to_string(i));
        m_dir = cases[i].dir;
        WriteStore(cases[i].kind);
    }
    m_dir = base;
    PassSettleWindow();
    const auto run = [&](Case& c, const std::string& tag) {
        const std::size_t before = Log().size();
        ExpectSame(Run(c.kind, tag, true), c.reference, tag);
        return Log().substr(before);
    };
    const auto listedNothing = [](const std::string& log, Kind kind) {
        const std::string line = kind == Kind::Mh ? "its directory is as cached, so the folder is not listed"
                                                  : "its directories are as cached, so the folder is not listed";
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) {
            ++count;
        }
        return count;
    };
    each([&](Case& c) {
        c.reference = Run(c.kind, "reference", false);
        const std::string log = run(c, "first");
        EXPECT_EQ(listedNothing(log, c.kind), 0u) << log;
    });
    each([&](Case& c) {
        if (c.apply && !c.within) {
            c.apply(*this);
        }
    });
    PassSettleWindow();
    each([&](Case& c) {
        if (c.apply && c.within) {
            c.apply(*this);
        }
        c.reference = Run(c.kind, "reference", false);
        const std::string log = run(c, "second");
        // Unchanged: both folders from the cache alone; changed: the changed folder listed.
        EXPECT_EQ(listedNothing(log, c.kind), c.apply ? 1u : 2u) << log;
    });
    PassSettleWindow();
    each([&](Case& c) {
        const std::string log = run(c, "third");
        // A folder listed right after its change proved nothing then: it is listed once more.
        EXPECT_EQ(listedNothing(log, c.kind), c.apply && c.within ? 1u : 2u) << log;
    });
    each([&](Case& c) {
        const std::string log = run(c, "fourth");
        EXPECT_EQ(listedNothing(log, c.kind), 2u) << log;
        // --recheck lists both folders and checks each file against its row.
        m_recheck = true;
        const std::string rechecked = run(c, "rechecked");
        m_recheck = false;
        EXPECT_EQ(listedNothing(rechecked, c.kind), 0u) << rechecked;
        EXPECT_NE(rechecked.find("used, "), std::string::npos) << rechecked;
    });
}

// A message rewritten in place, without a rename, leaves its folder's directories as they were: a run
// takes the folder from the cache unlisted, as docs/architecture.md says, and --recheck sees the change.
TEST_F(SummaryCache, RecheckSeesAFileRewrittenInPlace) {
    for (const Kind kind : {Kind::Maildir, Kind::Mh}) {
        SCOPED_TRACE(kind == Kind::Mh ? "MH" : "Maildir");
        TearDown();
        SetUp();
        WriteStore(kind);
        PassSettleWindow();
        ASSERT_EQ(Run(kind, "first", true).code, 0);
        const fs::path file =
            kind == Kind::Mh ? Mh() / "inbox" / "12" : FindIn(Maildir() / "cur", MaildirName(11, false));
        std::string bytes = ReadFile(file);
        bytes.replace(bytes.find("<elodie@"), 8, "<elodix@");
        WriteInPlace(file, bytes);
        const Outputs reference = Run(kind, "reference", false);
        const Outputs missed = Run(kind, "missed", true);
        EXPECT_EQ(missed.code, 0);
        EXPECT_NE(missed.json, reference.json);
        m_recheck = true;
        ExpectSame(Run(kind, "rechecked", true), reference, "--recheck");
        m_recheck = false;
    }
}

// The cache file is replaced without waiting for the disk, so after a power loss it may hold zeros
// where its bytes were not yet written, or end early. Every such file is told from a whole one,
// ignored (and said so in the log), counted as a run without the cache counts, and rebuilt: the
// next run takes every message from the new file.
TEST_F(SummaryCache, TornCacheFileIsIgnoredAndRebuilt) {
    struct Tear {
        const char* name;
        Kind kind;
        std::function<void(std::string&)> edit;
    };
    const auto zerosFrom = [](double fraction, std::size_t least) {
        return [fraction, least](std::string& b) {
            const auto from = std::max(least, static_cast<std::size_t>(static_cast<double>(b.size()) * fraction));
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())), b.end(), '\0');
        };
    };
    const auto cutTo = [](std::size_t bytes) {
        return [bytes](std::string& b) { b.resize(std::min(bytes, b.size())); };
    };
    const std::vector<Tear> tears = {
        {"all zeros, its size kept", Kind::Maildir, zerosFrom(0, 0)},
        {"all zeros, its size kept", Kind::Mbox, zerosFrom(0, 0)},
        {"zeros after the magic", Kind::Maildir, zerosFrom(0, 8)},
        {"the file's header kept, zeros after it", Kind::Maildir, zerosFrom(0, 48)},
        {"the first page kept, zeros after it", Kind::Mbox, zerosFrom(0, 4096)},
        {"zeros in the second half", Kind::Maildir, zerosFrom(0.5, 0)},
        {"the last 64 bytes zeros", Kind::Mbox, [](std::string& b) { std::fill(b.end() - 64, b.end(), '\0'); }},
        {"a page of zeros from the middle", Kind::Maildir,
         [](std::string& b) {
             const std::size_t at = b.size() / 2;
             std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 4096)), '\0');
         }},
        {"cut to nothing but the magic", Kind::Maildir, cutTo(8)},
        {"cut inside the file's header", Kind::Mbox, cutTo(40)},
        {"cut after the file's header", Kind::Maildir, cutTo(48)},
        {"cut to its first page", Kind::Maildir, cutTo(4096)},
        {"one byte short", Kind::Maildir, [](std::string& b) { b.pop_back(); }},
        {"one byte short", Kind::Mbox, [](std::string& b) { b.pop_back(); }},
        {"a page of zeros too many", Kind::Maildir, [](std::string& b) { b.append(4096, '\0'); }},
    };
    for (const Tear& tear : tears) {
        SCOPED_TRACE(std::string(tear.name) + (tear.kind == Kind::Maildir ? " (maildir)" : " (mbox)"));
        TearDown();
        SetUp();
        WriteStore(tear.kind);
        ASSERT_EQ(Run(tear.kind, "first", true).code, 0);
        ASSERT_EQ(CacheFiles().size(), 1u);
        const std::string whole = ReadFile(CacheFiles().front());
        CorruptCacheFile(*this, tear.edit);
        ASSERT_NE(ReadFile(CacheFiles().front()), whole) << "the tear changed nothing";
        const Outputs torn = Run(tear.kind, "torn", true);
        ExpectSame(torn, Run(tear.kind, "reference", false), "over the torn file");
        EXPECT_NE(CacheLog().find("ignored, damaged"), std::string::npos) << CacheLog();
        EXPECT_EQ(CacheLog().find(": used, "), std::string::npos) << CacheLog();
        ExpectSame(Run(tear.kind, "rebuilt", true), torn, "over the rebuilt file");
        // Every row from the rebuilt file; the section is written again ("updated") when the folder's
        // times settled since the torn run wrote it, as they do on a slow machine.
        const std::string log = CacheLog();
        EXPECT_TRUE(log.find("used, 40 of 40") != std::string::npos ||
                    (tear.kind == Kind::Maildir && log.find("updated, 40 of 40 messages") != std::string::npos))
            << log;
    }
}

// A run whose cache lacks the recipient lists (the charts alone) is followed by one that needs them;
// the cache that run leaves serves a charts run, which reads less of it, as it is.
TEST_F(SummaryCache, ChartRunThenJsonRunRebuildsForRecipients) {
    WriteStore(Kind::Maildir);
    const auto chartRun = [&](const std::string& tag) {
        std::vector<std::string> args = {QUILLET_REPORT_PATH,
                                         "--store",
                                         Store(Kind::Maildir),
                                         "--whole",
                                         "--quiet",
                                         "--script",
                                         (m_dir / (tag + ".js")).string()};
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=Europe/Berlin", "HOME=" + (m_dir / "home").string(),
                                        "XDG_DATA_HOME=" + (m_dir / "data").string(),
                                        "XDG_CACHE_HOME=" + (m_dir / "cache").string()};
        std::vector<char*> argv, envp;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_t child = -1;
        EXPECT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return ReadFile(m_dir / (tag + ".js"));
    };
    const std::string firstChart = chartRun("chart");
    const Outputs withJson = Run(Kind::Maildir, "json", true);
    EXPECT_NE(CacheLog().find("it holds no recipients"), std::string::npos) << CacheLog();
    ExpectSame(withJson, Run(Kind::Maildir, "reference", false), "json after a chart run");
    ExpectSame(Run(Kind::Maildir, "again", true), withJson, "json over a cache with recipients");
    const std::string cacheBefore = ReadFile(CacheFiles().front());
    const std::size_t logBefore = CacheLog().size();
    EXPECT_EQ(chartRun("chart-again"), firstChart);
    const std::string log = CacheLog().substr(logBefore);
    EXPECT_NE(log.find("Maildir/.Sent: used, 12 of 12"), std::string::npos) << log;
    EXPECT_NE(log.find("Maildir: used, 40 of 40"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(CacheFiles().front()), cacheBefore);
}

// A run over every folder that only counts (no JSON report) keeps each message's Message-ID alone in
// the cache; a run that counts conversations over that cache rebuilds its sections with the other
// conversation fields, and the counting run is served by those as they are. Each run's outputs are
// those of the same run without the cache.
TEST_F(SummaryCache, EveryFolderRunsWithAndWithoutConversationsShareTheCache) {
    // Replies by In-Reply-To and by References, list and bulk mail, and an archive holding copies.
    const auto mail = [](int i, const std::string& from, const std::string& extra) {
        return "From: " + from + "\r\nTo: Other <o" + std::to_string(i) + "@example.net>\r\nDate: Sun, 04 Aug 2013 1" +
               std::to_string(i % 10) + ":00:00 +0200\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n" +
               extra + "Subject: s\r\n\r\nBody\r\n";
    };
    const std::string me = "Me <me@example.org>";
    const std::string ann = "Ann <ann@example.com>";
    const std::vector<std::pair<std::string, std::string>> files = {
        {".Sent/cur/1375300000.M1P7.x:2,S", mail(1, me, "")},
        {".Sent/cur/1375300001.M2P7.x:2,S", mail(2, me, "In-Reply-To: <m3@example.org>\r\n")},
        {"cur/1375300002.M3P7.x:2,S", mail(3, ann, "In-Reply-To: <m1@example.org>\r\n")},
        {"cur/1375300003.M4P7.x:2,S", mail(4, ann, "References: <m9@x> <m2@example.org>\r\n")},
        {"cur/1375300004.M5P7.x:2,S", mail(5, "List <l@example.com>", "List-Id: Dev <dev.example.com>\r\n")},
        {"cur/1375300005.M6P7.x:2,S", mail(6, "Bot <b@example.com>", "Precedence: bulk\r\n")},
        {".Archive/cur/1375300006.M7P7.x:2,S", mail(3, ann, "In-Reply-To: <m1@example.org>\r\n")},
        {".Archive/cur/1375300007.M8P7.x:2,S", mail(7, ann, "In-Reply-To: <m2@example.org>\r\n")},
    };
    for (const auto& [name, text] : files) {
        WriteFile(Maildir() / name, text);
    }
    for (const char* folder : {"tmp", "new", ".Sent/new", ".Sent/tmp", ".Archive/new", ".Archive/tmp"}) {
        fs::create_directories(Maildir() / folder);
    }
    AgeAll(Maildir());
    m_args = {"--folders", "all"};
    const auto run = [&](bool json, const std::string& tag, bool cache) {
        m_json = json;
        return Run(Kind::Maildir, tag, cache);
    };
    const Outputs counted = run(false, "counted", true);
    ExpectSame(counted, run(false, "counted-reference", false), "a counting run writing the cache");
    const Outputs conversations = run(true, "conversations", true);
    // (The recipients the JSON report needs are missing from those sections too, and told first.)
    EXPECT_NE(CacheLog().find("Maildir/.Archive: rebuilt, it holds no"), std::string::npos) << CacheLog();
    const Outputs reference = run(true, "conversations-reference", false);
    ExpectSame(conversations, reference, "a conversation run over the Message-IDs alone");
    ASSERT_NE(reference.json.find("\"bulk\""), std::string::npos);
    const std::size_t logBefore = CacheLog().size();
    const std::string cacheBefore = ReadFile(CacheFiles().front());
    ExpectSame(run(false, "counted-again", true), counted, "a counting run over the conversation fields");
    const std::string log = CacheLog().substr(logBefore);
    EXPECT_NE(log.find("Maildir/.Archive: used, 2 of 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("rebuilt"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(CacheFiles().front()), cacheBefore);
    ExpectSame(run(true, "conversations-again", true), reference, "a conversation run over its own cache");
}

// Two programs at once over a changed store: both right, and the cache they leave is whole.
TEST_F(SummaryCache, TwoRunsAtOnce) {
    for (const Kind kind : {Kind::Maildir, Kind::Mbox}) {
        TearDown();
        SetUp();
        WriteStore(kind);
        ASSERT_EQ(Run(kind, "first", true).code, 0);
        if (kind == Kind::Maildir) {
            WriteFile(Maildir() / "new" / MaildirName(53, false), Mail(53, false));
        } else {
            std::ofstream(Inbox(), std::ios::app | std::ios::binary) << MboxOf(60, 2, false);
        }
        const pid_t a = Spawn(kind, "a", true);
        const pid_t b = Spawn(kind, "b", true);
        const Outputs outA = Wait(a, "a");
        const Outputs outB = Wait(b, "b");
        const Outputs reference = Run(kind, "reference", false);
        ExpectSame(outA, reference, "first of two at once");
        ExpectSame(outB, reference, "second of two at once");
        ExpectSame(Run(kind, "after", true), reference, "after two at once");
        EXPECT_EQ(CacheLog().find("ignored"), std::string::npos) << CacheLog();
    }
}

// A writer killed halfway through its temporary file: the cache file is the old one, byte for byte
// (or there is none when there was none), and the next run is right.
TEST_F(SummaryCache, KillDuringWriteLeavesOldCacheOrNone) {
    for (const bool hadCache : {false, true}) {
        SCOPED_TRACE(hadCache ? "over an old cache" : "first write");
        TearDown();
        SetUp();
        WriteStore(Kind::Maildir);
        std::string old;
        if (hadCache) {
            ASSERT_EQ(Run(Kind::Maildir, "first", true).code, 0);
            ASSERT_EQ(CacheFiles().size(), 1u);
            old = ReadFile(CacheFiles().front());
            WriteFile(Maildir() / "new" / MaildirName(54, false), Mail(54, false));
            SetAge(Maildir() / "new" / MaildirName(54, false), -3600); // settled: it will be cached
        }
        const pid_t pid = Spawn(Kind::Maildir, "killed", true, {{"QUILLET_CACHE_WRITE_PAUSE_MS", "20000"}});
        bool sawTemp = false;
        for (int i = 0; i < 1000 && !sawTemp; ++i) {
            for (const fs::path& file : CacheFiles()) {
                sawTemp = sawTemp || (file.string().find(".tmp.") != std::string::npos && fs::file_size(file) > 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(sawTemp);
        ::kill(pid, SIGKILL);
        EXPECT_EQ(Wait(pid, "killed").code, 128 + SIGKILL);
        std::vector<fs::path> caches;
        for (const fs::path& file : CacheFiles()) {
            if (file.extension() == ".summary") {
                caches.push_back(file);
            }
        }
        if (hadCache) {
            ASSERT_EQ(caches.size(), 1u);
            EXPECT_EQ(ReadFile(caches.front()), old);
        } else {
            EXPECT_TRUE(caches.empty());
        }
        const Outputs after = Run(Kind::Maildir, "after", true);
        ExpectSame(after, Run(Kind::Maildir, "reference", false), "after the kill");
        EXPECT_EQ(CacheLog().find("ignored"), std::string::npos) << CacheLog();
    }
}

// A run stopped (an interrupt, as the desktop's Stop) once the Sent folder is counted: the Inbox's
// walk ends before its first message. The cache it leaves may hold fewer rows than the folder, or
// rows it kept without checking them, never take them for the whole folder: the next run counts as
// one without the cache, and the one after takes every message from the cache again.
TEST_F(SummaryCache, StoppedWalkLeavesNoCacheThatMisleads) {
    struct Stop {
        const char* name;
        Kind kind;
        // Made after a whole first run, before the stopped one (which is then the second); null: the
        // first run is the stopped one.
        std::function<void(SummaryCache&)> change = nullptr;
    };
    const std::vector<Stop> stops = {
        {"the first run stopped", Kind::Mbox},
        {"the first run stopped", Kind::Maildir},
        {"the first run stopped", Kind::Mh},
        {"the first run stopped", Kind::ThunderbirdLocal},
        {"the first run stopped", Kind::Evolution},
        {"stopped over an Inbox rewritten in place and appended to", Kind::Mbox,
         [](SummaryCache& t) {
             // The stopped walk keeps the old rows of the messages it did not reach, this one among
             // them; in a file that changed they hold only once checked.
             std::string box = ReadFile(t.Inbox());
             const std::size_t at = box.rfind("From: ", box.find("Subject: message 20\r\n"));
             box.replace(at, 22, "From: Zilling <zilling");
             WriteInPlace(t.Inbox(), box + "\n");
             SetAge(t.Inbox(), -600);
             // The Sent folder's section is written anew, so that its write pauses.
             std::ofstream(t.Sent(), std::ios::app | std::ios::binary) << MboxOf(70, 1, true);
             SetAge(t.Sent(), -600);
         }},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(std::string(stop.name) + ", " + Store(stop.kind));
        const Kind kind = stop.kind;
        TearDown();
        SetUp();
        WriteStore(kind);
        if (stop.change) {
            ASSERT_EQ(Run(kind, "first", true).code, 0);
            stop.change(*this);
        }
        // The Sent folder's section is written first, while the Inbox waits for its walk: the pause
        // there is where the interrupt comes.
        const pid_t pid = Spawn(kind, "stopped", true, {{"QUILLET_CACHE_WRITE_PAUSE_MS", "400"}});
        bool sawTemp = false;
        for (int i = 0; i < 1000 && !sawTemp; ++i) {
            for (const fs::path& file : CacheFiles()) {
                sawTemp = sawTemp || file.string().find(".tmp.") != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sawTemp);
        ::kill(pid, SIGINT);
        Wait(pid, "stopped");
        // The walk's way of saying it was stopped.
        ASSERT_NE(Log().find("QueryRows failed"), std::string::npos) << Log();
        const Outputs reference = Run(kind, "reference", false);
        ExpectSame(Run(kind, "second", true), reference, "after the stopped run");
        const std::size_t logBefore = CacheLog().size();
        ExpectSame(Run(kind, "third", true), reference, "third run");
        EXPECT_NE(CacheLog().substr(logBefore).find("used, 40 of 40"), std::string::npos) << CacheLog();
    }
}

// The cache file is the user's alone, and it stays small.
TEST_F(SummaryCache, FileIsPrivateAndSmall) {
    WriteStore(Kind::Maildir);
    ASSERT_EQ(Run(Kind::Maildir, "first", true).code, 0);
    const std::vector<fs::path> files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(CacheFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // 52 messages with their recipient lists; the texts are shared between rows.
    EXPECT_LT(fs::file_size(files.front()), 52u * 200u);
}

// An Inbox whose oldest mail goes and new mail comes, run after run: every run counts as one without
// the cache, and the texts of messages gone do not pile up in the file (they are written afresh
// once enough rows have gone).
TEST_F(SummaryCache, ChurnOverManyRunsKeepsTheFileBounded) {
    WriteStore(Kind::Maildir);
    ASSERT_EQ(Run(Kind::Maildir, "first", true).code, 0);
    ASSERT_EQ(CacheFiles().size(), 1u);
    const std::uintmax_t firstSize = fs::file_size(CacheFiles().front());
    int oldest = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int k = 0; k < 10; ++k, ++oldest) {
            for (const char* sub : {"new", "cur"}) {
                if (const fs::path file = FindIn(Maildir() / sub, MaildirName(oldest, false)); !file.empty()) {
                    fs::remove(file);
                }
            }
            const int fresh = 40 + round * 10 + k;
            // Each round's senders differ, as they would over months of mail.
            const fs::path added = Maildir() / "cur" / (MaildirName(fresh, false) + ":2,S");
            std::string mail = Mail(fresh, false);
            mail.insert(mail.find(" <") == std::string::npos ? 6 : mail.find(" <"), "R" + std::to_string(round));
            WriteFile(added, mail);
            SetAge(added, -3600);
        }
        const Outputs cached = Run(Kind::Maildir, "cached", true);
        ExpectSame(cached, Run(Kind::Maildir, "reference", false), "churn");
        ASSERT_EQ(CacheFiles().size(), 1u);
        EXPECT_LT(fs::file_size(CacheFiles().front()), firstSize + firstSize / 4);
    }
}

// Caches of stores not seen for 90 days, and temporary files of killed writers, go at the next write.
TEST_F(SummaryCache, OldCachesArePruned) {
    WriteStore(Kind::Maildir);
    WriteFile(CacheFolder() / "0000000000000001.summary", "a store gone for 91 days");
    SetAge(CacheFolder() / "0000000000000001.summary", -91 * 86400);
    WriteFile(CacheFolder() / "0000000000000002.summary", "a store seen 10 days ago");
    SetAge(CacheFolder() / "0000000000000002.summary", -10 * 86400);
    WriteFile(CacheFolder() / "0000000000000003.summary.tmp.99.1", "a killed writer's");
    SetAge(CacheFolder() / "0000000000000003.summary.tmp.99.1", -7200);
    WriteFile(CacheFolder() / "notes.txt", "not ours");
    SetAge(CacheFolder() / "notes.txt", -365 * 86400);
    ASSERT_EQ(Run(Kind::Maildir, "first", true).code, 0);
    EXPECT_FALSE(fs::exists(CacheFolder() / "0000000000000001.summary"));
    EXPECT_TRUE(fs::exists(CacheFolder() / "0000000000000002.summary"));
    EXPECT_FALSE(fs::exists(CacheFolder() / "0000000000000003.summary.tmp.99.1"));
    EXPECT_TRUE(fs::exists(CacheFolder() / "notes.txt"));
    EXPECT_EQ(CacheFiles().size(), 3u); // the two kept and the store's own
}

// The cache is on without a setting; the setting file turns it off for both programs (off: nothing
// is written, nothing read), and a setting that says neither on nor off leaves it on, said in the log.
TEST_F(SummaryCache, OnUnlessTheSettingTurnsItOff) {
    struct Setting {
        const char* text; // nullptr: no setting file
        bool on;
        const char* log;
    };
    const Setting settings[] = {
        {nullptr, true, nullptr},
        {"on\n", true, nullptr},
        {"off\n", false, "off by the setting"},
        {"# the summary cache\n\n   off  # for now\n", false, "off by the setting"},
        {"Off\n", true, "says \"Off\", neither on nor off"},
        {"", true, nullptr},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.text != nullptr ? setting.text : "no setting file");
        TearDown();
        SetUp();
        WriteStore(Kind::Maildir);
        if (setting.text != nullptr) {
            WriteFile(m_dir / "home" / ".config" / "quillet" / "summary-cache", setting.text);
        }
        const Outputs first = Run(Kind::Maildir, "first", true);
        EXPECT_EQ(CacheFiles().size(), setting.on ? 1u : 0u);
        const Outputs second = Run(Kind::Maildir, "second", true);
        ExpectSame(second, Run(Kind::Maildir, "reference", false), "second run");
        ExpectSame(first, second, "first run");
        EXPECT_EQ(CacheLog().find("used, 40 of 40") != std::string::npos, setting.on) << CacheLog();
        if (setting.log != nullptr) {
            EXPECT_NE(CacheLog().find(setting.log), std::string::npos) << CacheLog();
        }
    }
    // XDG_CONFIG_HOME, when set, holds the setting.
    TearDown();
    SetUp();
    WriteStore(Kind::Maildir);
    WriteFile(m_dir / "config" / "quillet" / "summary-cache", "off\n");
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (m_dir / "config").string()}};
    ExpectSame(Wait(Spawn(Kind::Maildir, "off", true, env), "off"), Run(Kind::Maildir, "reference", false),
               "off by XDG_CONFIG_HOME");
    EXPECT_TRUE(CacheFiles().empty());
}

namespace {

struct SqliteChange {
    const char* name;
    Kind kind;
    std::function<void(SummaryCache&)> apply;
    const char* log = nullptr;                           // a line the second run logs
    const char* absent = nullptr;                        // a line it must not log
    std::function<void(SummaryCache&)> before = nullptr; // to the store before the first run
    bool reported = false; // the second run fails (or warns) as a run without the cache does
    std::function<void(SummaryCache&)> after = nullptr; // before the third run: the client lets go
};

std::int64_t MtimeNs(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void SetMtimeNs(const fs::path& path, std::int64_t ns) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The client's connection in WAL mode with automatic checkpoints off, so that what it writes stays
// in the -wal file, with one write there before the first run; every file then settled.
void OpenWalClient(SummaryCache& t, const fs::path& db, const std::string& write) {
    t.m_client = std::make_unique<mailtest::WriterDb>(db);
    t.m_client->Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + write);
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    AgeAll(db.parent_path());
}

// The bytes of `db` with the first `from` replaced by `to` (as long), as a new file renamed over it
// with the old one's modification time: the same size, header and time; only the inode differs.
void ReplaceDatabaseBytes(const fs::path& db, const std::string& from, const std::string& to) {
    std::string bytes = ReadFile(db);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(at, from.size(), to);
    const std::int64_t mtime = MtimeNs(db);
    const fs::path fresh = db.string() + ".new";
    WriteFile(fresh, bytes);
    SetMtimeNs(fresh, mtime);
    fs::rename(fresh, db);
}

} // namespace

// The summary databases of Evolution and Geary: after every change between two runs, the second run
// (cache on) gives what a run without the cache gives, and so does a third. A database proved
// unchanged is answered from the cache alone; any other is read, its rows checked against the cache.
TEST_F(SummaryCache, SummaryDatabasesSecondRunEqualsRunWithoutCache) {
    // A database the client holds locked fails the run; half a second is enough to show it.
    m_env["QUILLET_SQLITE_BUSY_MS"] = "500";
    const auto evolution = [](SummaryCache& t, const std::string& sql) {
        mailtest::WriterDb(t.EvolutionDb()).Exec(sql);
    };
    const auto geary = [](SummaryCache& t, const std::string& sql) { mailtest::WriterDb(t.GearyDb()).Exec(sql); };
    const char* const inboxUsed = "INBOX: used, 40 of 40 messages from the cache";
    const char* const oneByOne = "its rows are checked one by one";
    const std::vector<SqliteChange> changes = {
        {"nothing changed", Kind::Evolution, [](SummaryCache&) {}, inboxUsed, oneByOne},
        {"nothing changed", Kind::Geary, [](SummaryCache&) {}, inboxUsed, oneByOne},
        // Written within the clock's resolution of the first run: the same time later proves nothing.
        {"nothing changed, the first run right after a write", Kind::Evolution, [](SummaryCache&) {},
         "the database was being written around the last walk", nullptr,
         [](SummaryCache& t) { SetAge(t.EvolutionDb(), 0); }},
        {"a row added", Kind::Evolution,
         [&](SummaryCache& t) {
             evolution(t, "INSERT INTO INBOX (uid, deleted, dsent, dreceived, mail_from, mail_to) VALUES ('41', 0, "
                          "1375400000, 1375400060, 'New <new@example.com>', 'Me <me@example.org>')");
         },
         "INBOX: updated, 40 of 41 messages from the cache"},
        {"a row deleted", Kind::Evolution, [&](SummaryCache& t) { evolution(t, "DELETE FROM INBOX WHERE uid = '8'"); },
         "INBOX: updated, 39 of 39 messages from the cache"},
        {"a row marked deleted", Kind::Evolution,
         [&](SummaryCache& t) { evolution(t, "UPDATE INBOX SET deleted = 1 WHERE uid = '9'"); }},
        {"a row changed: same key, other sender", Kind::Evolution,
         [&](SummaryCache& t) {
             evolution(t, "UPDATE INBOX SET mail_from = 'Other <other@example.com>' WHERE uid = '12'");
         },
         "INBOX: updated, 39 of 40 messages from the cache"},
        {"the last row deleted and another added under its rowid", Kind::Evolution,
         [&](SummaryCache& t) {
             evolution(t, "DELETE FROM INBOX WHERE uid = '40'; INSERT INTO INBOX (uid, deleted, dsent, dreceived, "
                          "mail_from, mail_to) VALUES ('77', 0, 1375400000, 0, 'Late <late@example.com>', 'Me "
                          "<me@example.org>')");
         },
         "INBOX: updated, 39 of 40 messages from the cache"},
        {"a row changed, the file's size and time kept", Kind::Evolution,
         [&](SummaryCache& t) {
             const std::int64_t mtime = MtimeNs(t.EvolutionDb());
             const auto size = fs::file_size(t.EvolutionDb());
             evolution(t, "UPDATE INBOX SET mail_from = 'Billing <billinG@example.com>' WHERE uid = '6'");
             SetMtimeNs(t.EvolutionDb(), mtime);
             ASSERT_EQ(fs::file_size(t.EvolutionDb()), size);
         },
         oneByOne},
        {"another folder of the database changed", Kind::Evolution,
         [&](SummaryCache& t) { evolution(t, "UPDATE Drafts SET mail_to = 'Someone <someone@example.com>'"); },
         "INBOX: updated, 40 of 40 messages from the cache"},
        {"the database replaced: same size, header and time, other inode", Kind::Evolution,
         [](SummaryCache& t) { ReplaceDatabaseBytes(t.EvolutionDb(), "jo@example.net", "jq@example.net"); },
         "the database was replaced since the last walk"},
        {"WAL mode, nothing changed while the client keeps its writes uncheckpointed", Kind::Evolution,
         [](SummaryCache&) {}, "INBOX: used, 41 of 41 messages from the cache", oneByOne,
         [](SummaryCache& t) {
             OpenWalClient(t, t.EvolutionDb(),
                           "INSERT INTO INBOX (uid, deleted, dsent, dreceived, mail_from, mail_to) VALUES ('41', 0, "
                           "1375400000, 0, 'Wal <wal@example.com>', 'Me <me@example.org>')");
         }},
        {"WAL mode, rows added and changed uncheckpointed, the files' times kept", Kind::Evolution,
         [](SummaryCache& t) {
             const fs::path wal = t.EvolutionDb().string() + "-wal";
             const std::int64_t dbTime = MtimeNs(t.EvolutionDb());
             const std::int64_t walTime = MtimeNs(wal);
             t.m_client->Exec("UPDATE INBOX SET mail_from = 'Changed <changed@example.com>' WHERE uid = '3'; "
                              "INSERT INTO INBOX (uid, deleted, dsent, dreceived, mail_from, mail_to) VALUES ('42', "
                              "0, 1375500000, 0, 'Wal <wal@example.com>', 'Me <me@example.org>')");
             SetMtimeNs(t.EvolutionDb(), dbTime);
             SetMtimeNs(wal, walTime);
         },
         "INBOX: updated, 40 of 42 messages from the cache", nullptr,
         [](SummaryCache& t) {
             OpenWalClient(t, t.EvolutionDb(),
                           "INSERT INTO INBOX (uid, deleted, dsent, dreceived, mail_from, mail_to) VALUES ('41', 0, "
                           "1375400000, 0, 'Wal <wal@example.com>', 'Me <me@example.org>')");
         }},
        {"the client holds the database locked", Kind::Evolution,
         [](SummaryCache& t) {
             t.m_client = std::make_unique<mailtest::WriterDb>(t.EvolutionDb());
             t.m_client->Exec("BEGIN EXCLUSIVE");
         },
         nullptr, "used, ", nullptr, true, [](SummaryCache& t) { t.m_client.reset(); }},
        {"the database corrupt, its size kept", Kind::Evolution,
         [](SummaryCache& t) {
             std::fstream file(t.EvolutionDb(), std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);
             file << std::string(8192, '\xA5');
         },
         nullptr, "used, ", nullptr, true},
        {"a message added", Kind::Geary,
         [](SummaryCache& t) {
             mailtest::GearyWriter db(t.GearyDb());
             db.Place(db.AddMessage({"New <new@example.com>", "Me <me@example.org>", 1375400000, std::nullopt}), 1, 41);
         },
         "INBOX: updated, 40 of 41 messages from the cache"},
        {"a message's sender changed: same key", Kind::Geary,
         [&](SummaryCache& t) {
             geary(t, "UPDATE MessageTable SET from_field = 'Other <other@example.com>' WHERE id = 5");
         },
         "INBOX: updated, 39 of 40 messages from the cache"},
        {"a location marked for removal", Kind::Geary,
         [&](SummaryCache& t) { geary(t, "UPDATE MessageLocationTable SET remove_marker = 1 WHERE id = 7"); },
         "INBOX: updated, 39 of 39 messages from the cache"},
        {"another folder of the database changed", Kind::Geary,
         [](SummaryCache& t) {
             mailtest::GearyWriter db(t.GearyDb());
             db.Place(db.AddMessage({"New <new@example.com>", "Me <me@example.org>", 1375400000, std::nullopt}), 3, 2);
         },
         "INBOX: updated, 40 of 40 messages from the cache"},
        {"WAL mode, a message added uncheckpointed", Kind::Geary,
         [](SummaryCache& t) {
             mailtest::GearyWriter db(t.GearyDb());
             db.Place(db.AddMessage({"Wal <wal@example.com>", "Me <me@example.org>", 1375400000, std::nullopt}), 1, 42);
         },
         "INBOX: updated, 40 of 41 messages from the cache", nullptr,
         [](SummaryCache& t) { OpenWalClient(t, t.GearyDb(), "UPDATE FolderTable SET last_seen_total = 40"); }},
    };
    for (const SqliteChange& change : changes) {
        const std::string what =
            std::string(change.name) + (change.kind == Kind::Evolution ? " (Evolution)" : " (Geary)");
        SCOPED_TRACE(what);
        if (change.kind == Kind::Geary && !mailtest::HaveGearyMigrations()) {
            std::printf("skipped %s: Geary's schema migrations are not installed\n", what.c_str());
            continue;
        }
        TearDown();
        SetUp();
        WriteStore(change.kind);
        if (change.before) {
            change.before(*this);
        }
        const Outputs first = Run(change.kind, "first", true);
        ASSERT_EQ(first.code, 0);
        ASSERT_EQ(CacheFiles().size(), 1u);
        change.apply(*this);
        const std::size_t logBefore = CacheLog().size();
        const Outputs second = Run(change.kind, "second", true);
        const std::string log = CacheLog().substr(logBefore);
        const Outputs reference = Run(change.kind, "reference", false);
        if (change.reported) {
            EXPECT_EQ(second.code, reference.code);
            EXPECT_EQ(second.script, reference.script);
            EXPECT_EQ(second.csv, reference.csv);
            EXPECT_EQ(second.json, reference.json);
            EXPECT_NE(reference.script, first.script) << "the fault went unnoticed";
        } else {
            ExpectSame(second, reference, what);
        }
        if (change.log != nullptr) {
            EXPECT_NE(log.find(change.log), std::string::npos) << log;
        }
        if (change.absent != nullptr) {
            EXPECT_EQ(log.find(change.absent), std::string::npos) << log;
        }
        if (std::string(change.name) == "nothing changed") {
            ExpectSame(second, first, what);
        }
        if (change.after) {
            change.after(*this);
        }
        const Outputs third = Run(change.kind, "third", true);
        const Outputs thirdReference = Run(change.kind, "third-reference", false);
        if (change.reported && thirdReference.code != 0) {
            EXPECT_EQ(third.code, thirdReference.code);
            EXPECT_EQ(third.csv, thirdReference.csv);
        } else {
            ExpectSame(third, thirdReference, what + ", third run");
        }
    }
}

namespace {

// The cache file of the one store, its sender address `from` put as `to` (of the same length) and
// its checksum made good again: a file another user could make from a copy of the user's own.
std::string Forged(std::string bytes, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size()) {
        bytes.replace(at, from.size(), to);
    }
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, bytes.data(), 32);
    XXH3_64bits_update(state, bytes.data() + 40, bytes.size() - 40);
    const XXH64_hash_t sum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    std::memcpy(bytes.data() + 32, &sum, 8);
    return bytes;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// What a folder holds: each name with its bytes.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return contents;
}

} // namespace

// The cache folder is used only while it is the user's own and no one else may write it, as ssh
// judges ~/.ssh: a folder others may write may hold a cache file another user made, and a link put in
// its place must not make the program change the mode of what it leads to. The run goes on without
// the cache, counts as a run without it, and the log says why.
TEST_F(SummaryCache, AFolderOthersMayWriteOrALinkInItsPlaceIsNotUsed) {
    WriteStore(Kind::Maildir);
    const Outputs first = Run(Kind::Maildir, "first", true);
    ASSERT_EQ(CacheFiles().size(), 1u);
    const fs::path file = CacheFiles().front();
    const std::string own = ReadFile(file);
    ASSERT_NE(own.find("billing@example.com"), std::string::npos);
    const Outputs reference = Run(Kind::Maildir, "reference", false);
    ExpectSame(first, reference, "first run");

    // Someone who may write the folder renames a forged file over the cache file. Read, it would count
    // the Billing mails for "zilling".
    fs::permissions(CacheFolder(), fs::perms::all, fs::perm_options::replace);
    WriteFile(CacheFolder() / ".forged", Forged(own, "billing@example.com", "zilling@example.com"));
    fs::rename(CacheFolder() / ".forged", file);
    const std::map<std::string, std::string> planted = Contents(CacheFolder());
    Outputs second = Run(Kind::Maildir, "second", true);
    ExpectSame(second, reference, "a folder others may write");
    EXPECT_EQ(second.csv.find("zilling"), std::string::npos) << second.csv;
    const std::string why = "not used, its folder " + CacheFolder().string() + " is writable by others";
    EXPECT_NE(CacheLog().find(why), std::string::npos) << CacheLog();
    EXPECT_NE(CacheLog().find("(chmod 700 " + CacheFolder().string() + ")"), std::string::npos) << CacheLog();
    // Left as it was: neither its mode nor a file in it changed.
    EXPECT_EQ(ModeOf(CacheFolder()), 0777u);
    EXPECT_EQ(Contents(CacheFolder()), planted);

    // Group-writable is writable by others too.
    fs::permissions(CacheFolder(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    second = Run(Kind::Maildir, "group", true);
    ExpectSame(second, reference, "a folder its group may write");
    EXPECT_EQ(Contents(CacheFolder()), planted);

    // A link in the folder's place, to a folder open to everyone: not followed, its mode kept.
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(CacheFolder(), fs::perms::owner_all, fs::perm_options::replace);
    fs::remove_all(CacheFolder());
    fs::create_directory_symlink(elsewhere, CacheFolder());
    for (const char* tag : {"link", "link-again"}) {
        second = Run(Kind::Maildir, tag, true);
        ExpectSame(second, reference, tag);
        EXPECT_NE(CacheLog().find("its folder " + CacheFolder().string() + " is a symbolic link"), std::string::npos)
            << CacheLog();
        EXPECT_EQ(ModeOf(elsewhere), 0755u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // The user's own folder, readable by others, is used and closed to them by the writer.
    fs::remove(CacheFolder());
    fs::create_directories(CacheFolder());
    fs::permissions(CacheFolder(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    ExpectSame(Run(Kind::Maildir, "own", true), reference, "the user's own folder");
    EXPECT_EQ(ModeOf(CacheFolder()), 0700u);
    ExpectSame(Run(Kind::Maildir, "own-again", true), reference, "the user's own folder, again");
    EXPECT_NE(CacheLog().find("used, 40 of 40"), std::string::npos) << CacheLog();
}

// Another user's cache folder, or another user's file in the user's own folder (left from a time the
// folder was open, or by root), is not read. Only root can give files to another user here; the other
// user is nobody (65534).
TEST_F(SummaryCache, AnotherUsersFolderOrCacheFileIsNotRead) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the cache folder and file to another user (nobody)";
    }
    WriteStore(Kind::Maildir);
    ASSERT_EQ(Run(Kind::Maildir, "first", true).code, 0);
    ASSERT_EQ(CacheFiles().size(), 1u);
    const fs::path file = CacheFiles().front();
    const std::string forged = Forged(ReadFile(file), "billing@example.com", "zilling@example.com");
    const Outputs reference = Run(Kind::Maildir, "reference", false);

    // nobody's folder, open to all (0777), holding nobody's forged file under the store's name.
    WriteFile(file, forged);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(CacheFolder().c_str(), 65534, 65534), 0);
    fs::permissions(CacheFolder(), fs::perms::all, fs::perm_options::replace);
    const std::map<std::string, std::string> planted = Contents(CacheFolder());
    for (const char* tag : {"theirs", "theirs-again"}) {
        const Outputs run = Run(Kind::Maildir, tag, true);
        ExpectSame(run, reference, tag);
        EXPECT_EQ(run.csv.find("zilling"), std::string::npos) << run.csv;
        EXPECT_NE(
            CacheLog().find("not used, its folder " + CacheFolder().string() + " belongs to another user (uid 65534)"),
            std::string::npos)
            << CacheLog();
        EXPECT_EQ(Contents(CacheFolder()), planted);
        EXPECT_EQ(ModeOf(CacheFolder()), 0777u);
    }

    // The user's own folder again (0700), nobody's forged file still in it: ignored and replaced.
    ASSERT_EQ(::chown(CacheFolder().c_str(), 0, 0), 0);
    fs::permissions(CacheFolder(), fs::perms::owner_all, fs::perm_options::replace);
    Outputs run = Run(Kind::Maildir, "left-over", true);
    ExpectSame(run, reference, "nobody's file in the user's folder");
    EXPECT_NE(CacheLog().find("ignored, it belongs to another user"), std::string::npos) << CacheLog();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(ReadFile(file), forged);
    run = Run(Kind::Maildir, "rebuilt", true);
    ExpectSame(run, reference, "the rebuilt cache");
    EXPECT_NE(CacheLog().find("used, 40 of 40"), std::string::npos) << CacheLog();
}
