// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-report run as a child process on Maildir, mbox and Thunderbird fixtures written by the test:
// its exit codes, the chart script and CSV it writes, the period options, the default-store search,
// the summary line and the progress bar on a terminal.
#include "tests/support/Files.h"
#include "tests/support/StoreFixtures.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The day-type run over 25 and 26 August 2013 of every fixture: two mails received on the 25th from
// billing@example.com, three sent on the 26th to "office".
constexpr const char* kAugustScript = "var GeneralLabel = ['8-25','8-26',];\r\n"
                                      "var DataSent = [0,3,];\r\n"
                                      "var DataReceived = [2,0,];\r\n"
                                      "var SenderLabel = [\"billing\",];\r\n"
                                      "var DataSender = [2,];\r\n"
                                      "var ReceiverLabel = [\"office\",];\r\n"
                                      "var DataReceiver = [3,];\r\n";
constexpr const char* kAugustCsv = "Time:'8-26',Sent:3,Received:0,\r\n"
                                   "Time:'8-25',Sent:0,Received:2,\r\n"
                                   "Sender:billing@example.com,2,\r\n"
                                   "Receiver:office,3,\r\n";
const std::vector<std::string> kAugust = {"--from", "2013-08-25", "--to", "2013-08-26T23:59"};

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// A message whose header block has the fields the walk reads. Times are UTC.
std::string Mail(const std::string& from, const std::string& to, const std::string& date) {
    return "From: " + from + "\r\nTo: " + to + "\r\nDate: " + date + "\r\nSubject: test\r\n\r\nHello.\r\n";
}

std::string Received(int minute) {
    return Mail("Billing <billing@example.com>", "Me <me@example.org>",
                "Sun, 25 Aug 2013 10:0" + std::to_string(minute) + ":00 +0000");
}

std::string Sent(int minute) {
    return Mail("Me <me@example.org>", "office <office@example.com>",
                "Mon, 26 Aug 2013 10:0" + std::to_string(minute) + ":00 +0000");
}

std::string MboxOf(const std::vector<std::string>& mails) {
    std::string box;
    for (const std::string& mail : mails) {
        box += testsupport::MboxEntry("someone@example.org", "Sat Aug 24 10:00:00 2013", mail);
    }
    return box;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_dir / "home"); }

    // A Maildir++ store: the inbox at the root, the Sent folder as .Sent.
    fs::path WriteMaildir() {
        const fs::path root = m_dir / "Maildir";
        testsupport::MakeMaildirWithSent(root);
        WriteFile(root / "cur" / "1377424801.M1P1.fixture:2,S", Received(1));
        WriteFile(root / "new" / "1377424802.M2P1.fixture", Received(2));
        for (int i = 1; i <= 3; ++i) {
            WriteFile(root / ".Sent" / "cur" / ("137751120" + std::to_string(i) + ".M3P1.fixture:2,S"), Sent(i));
        }
        return root;
    }

    void WriteMboxPair(const fs::path& inbox, const fs::path& sent) {
        WriteFile(inbox, MboxOf({Received(1), Received(2)}));
        WriteFile(sent, MboxOf({Sent(1), Sent(2), Sent(3)}));
    }

    // A Thunderbird profile whose default account keeps Local Folders as mbox files.
    fs::path WriteThunderbirdProfile(const fs::path& profile) {
        WriteFile(profile / "prefs.js", "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                                        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                                        "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                                        "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
                                        "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local "
                                        "Folders\");\n"
                                        "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                                        "user_pref(\"mail.server.server1.type\", \"none\");\n");
        WriteMboxPair(profile / "Mail" / "Local Folders" / "Inbox", profile / "Mail" / "Local Folders" / "Sent");
        return profile;
    }

    std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) const {
        std::map<std::string, std::string> env = {
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "Europe/Berlin"},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"HOME", (m_dir / "home").string()},
            {"XDG_DATA_HOME", (m_dir / "data").string()},
        };
        for (const auto& [name, value] : extra) {
            env[name] = value;
        }
        std::vector<std::string> list;
        for (const auto& [name, value] : env) {
            list.push_back(name + "=" + value);
        }
        return list;
    }

    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (std::string& text : strings) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    // Runs the report with only the environment given (no MAILDIR or MAIL unless named), stdout and
    // stderr into files.
    Result Run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        return Finish(Start(std::move(args), extra));
    }

    // Run's first half: the report started, not waited for; 0 when it could not be started. `prefix`
    // is a program that runs the report (with the report's path and arguments after its own).
    pid_t Start(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                const std::vector<std::string>& prefix = {}) {
        args.insert(args.begin(), QUILLET_REPORT_PATH);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        std::vector<std::string> env = Environment(extra);
        std::vector<char*> argv = Pointers(args);
        std::vector<char*> envp = Pointers(env);
        const fs::path outPath = m_dir / "stdout";
        const fs::path errPath = m_dir / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << argv[0];
        return spawned == 0 ? pid : 0;
    }

    // Run's second half: waits for the report and takes what it wrote.
    Result Finish(pid_t pid) {
        Result result;
        if (pid == 0) {
            return result;
        }
        const fs::path outPath = m_dir / "stdout";
        const fs::path errPath = m_dir / "stderr";
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        return result;
    }

    // Runs the report with a terminal as its stdin, stdout and stderr; everything it wrote there.
    Result RunOnTerminal(std::vector<std::string> args, const std::map<std::string, std::string>& extra) {
        args.insert(args.begin(), QUILLET_REPORT_PATH);
        std::vector<std::string> env = Environment(extra);
        std::vector<char*> argv = Pointers(args);
        std::vector<char*> envp = Pointers(env);
        Result result;
        int master = -1;
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 24;
        const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        if (pid < 0) {
            return result;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                result.err.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EIO once the child has closed the terminal
            }
        }
        close(master);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    std::string Log() const { return ReadFile(m_dir / "data" / "fenwold" / "Tovane" / "Quillet_Log.txt"); }

    testsupport::TempDir m_temp{"report"};
    const fs::path m_dir = m_temp.path();
};

std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(Report, WritesTheChartScriptAndTheCsvOfAMaildir) {
    const fs::path maildir = WriteMaildir();
    const Result result = Run(Join(
        {"--store", "maildir:" + maildir.string(), "--script", "-", "--csv", (m_dir / "out.csv").string(), "--quiet"},
        kAugust));
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, kAugustScript);
    EXPECT_EQ(ReadFile(m_dir / "out.csv"), kAugustCsv);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find('\0'), std::string::npos);
}

TEST_F(Report, ReadsAllThreeStoreKindsAlike) {
    const fs::path maildir = WriteMaildir();
    WriteMboxPair(m_dir / "inbox.mbox", m_dir / "sent.mbox");
    const fs::path profile = WriteThunderbirdProfile(m_dir / "profile");
    for (const std::string& store : {"maildir:" + maildir.string(),
                                     "mbox:" + (m_dir / "inbox.mbox").string() + "," + (m_dir / "sent.mbox").string(),
                                     "thunderbird:" + profile.string()}) {
        const fs::path script = m_dir / "chart.js";
        const Result result = Run(Join({"--store", store, "--script", script.string()}, kAugust));
        EXPECT_EQ(result.code, 0) << store << ": " << result.err;
        EXPECT_EQ(ReadFile(script), kAugustScript) << store;
        EXPECT_EQ(result.out, "") << store;
    }
}

TEST_F(Report, FindsTheDefaultStoreInTheMailSystemsSettings) {
    const fs::path maildir = WriteMaildir();
    Result result = Run({"--find-store"}, {{"MAILDIR", maildir.string()}});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "maildir:" + maildir.string() + " (MAILDIR)\nSent folder: " + (maildir / ".Sent").string() +
                              "\nInbox: " + maildir.string() + "\n");

    result = Run(Join({"--script", "-", "--quiet"}, kAugust), {{"MAILDIR", maildir.string()}});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, kAugustScript);

    // A default Thunderbird profile under ~/.thunderbird.
    WriteThunderbirdProfile(m_dir / "home" / ".thunderbird" / "abcd.default");
    WriteFile(m_dir / "home" / ".thunderbird" / "profiles.ini",
              "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\n"
              "Default=1\n");
    result = Run(Join({"--script", "-", "--quiet"}, kAugust));
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, kAugustScript);
    result = Run({"--find-store"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("(thunderbird)"));
}

// A MAILDIR that names no folder is passed over: the next store of the search is read, and the run
// says which it passed over and why, on stderr and in the log.
TEST_F(Report, AStoreThatCannotBeUsedIsPassedOverAndSaidToBe) {
    WriteThunderbirdProfile(m_dir / "home" / ".thunderbird" / "abcd.default");
    WriteFile(m_dir / "home" / ".thunderbird" / "profiles.ini",
              "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\n"
              "Default=1\n");
    const std::map<std::string, std::string> env{{"MAILDIR", (m_dir / "home" / "NoSuch").string()}};
    const std::string said = "quillet-report: skipped MAILDIR (~/NoSuch): no such folder\n";
    Result result = Run({"--find-store"}, env);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("(thunderbird)"));
    EXPECT_EQ(result.err, said);
    result = Run(Join({"--script", "-", "--quiet"}, kAugust), env);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, kAugustScript);
    EXPECT_EQ(result.err, said);
    EXPECT_THAT(Log(), HasSubstr("Skipped the mail store MAILDIR (~/NoSuch): no such folder"));
}

TEST_F(Report, SaysWhenTheStoreHasNoSentFolder) {
    const fs::path maildir = WriteMaildir();
    fs::remove_all(maildir / ".Sent");
    Result result = Run({"--find-store"}, {{"MAILDIR", maildir.string()}});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out,
              "maildir:" + maildir.string() + " (MAILDIR)\nno Sent folder found\nInbox: " + maildir.string() + "\n");
    result = Run({"--store", "maildir:" + maildir.string(), "--whole"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("2 counted, "));
    EXPECT_THAT(result.err, HasSubstr("; no Sent folder found, Inbox " + maildir.string() + "\n"));

    // An mbox store whose Sent file is named but missing.
    WriteMboxPair(m_dir / "inbox.mbox", m_dir / "sent.mbox");
    result = Run(
        {"--store", "mbox:" + (m_dir / "inbox.mbox").string() + "," + (m_dir / "gone.mbox").string(), "--find-store"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\nno Sent folder found\nInbox: " + (m_dir / "inbox.mbox").string() + "\n"));
}

// The setting file names the store for both programs; --store comes before it, and a setting that
// cannot be used is said so rather than passed over for another store.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST_F(Report, TheStoreSettingNamesTheStoreAndStoreOverridesIt) {
    const fs::path maildir = WriteMaildir();
    WriteMboxPair(m_dir / "in box", m_dir / "sent old");
    const fs::path setting = m_dir / "home" / ".config" / "quillet" / "store";
    const std::string mbox = "mbox:" + (m_dir / "in box").string() + "," + (m_dir / "sent old").string();
    WriteFile(setting, "# my mail, moved\n\n  " + mbox + "  \n");
    const std::map<std::string, std::string> found = {{"MAILDIR", maildir.string()}};
    Result result = Run({"--find-store"}, found);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(FirstLine(result.out), mbox + " (" + setting.string() + ")");
    result = Run(Join({"--script", "-", "--quiet"}, kAugust), found);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, kAugustScript);

    result = Run({"--find-store", "--store", "maildir:" + maildir.string()}, found);
    EXPECT_EQ(FirstLine(result.out), "maildir:" + maildir.string() + " (--store)");

    // XDG_CONFIG_HOME, when set, is where the setting is.
    const fs::path xdg = m_dir / "xdg";
    WriteFile(xdg / "quillet" / "store", "maildir:" + maildir.string() + "\n");
    result = Run({"--find-store"}, {{"XDG_CONFIG_HOME", xdg.string()}});
    EXPECT_EQ(FirstLine(result.out), "maildir:" + maildir.string() + " (" + (xdg / "quillet" / "store").string() + ")");

    WriteFile(setting, "maildir " + maildir.string() + "\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--find-store"}, Join({"--quiet"}, kAugust)}) {
        result = Run(args, found);
        EXPECT_EQ(result.code, 3);
        EXPECT_THAT(result.err, HasSubstr(setting.string()));
        EXPECT_THAT(result.err, HasSubstr("the store setting cannot be used"));
    }
}

// A loopback listener that counts the connections made to it, closing each at once.
class CountingListener {
public:
    CountingListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback: " << std::strerror(errno);
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                pollfd wait{m_fd, POLLIN, 0};
                if (::poll(&wait, 1, 50) == 1) {
                    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        ++m_connections;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~CountingListener() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// A store setting that others could write, or that belongs to another user, names the server the
// user's ~/.netrc password goes to: it is not used at all, the run stops before any server is asked,
// and the message says how to mend it.
class RefusedSetting : public Report {
protected:
    struct Case {
        const char* what;
        std::function<void(const fs::path& setting)> make;
        std::string said;
    };

    // The user's own setting first (used: its server is asked, and closes at once), then each case.
    void ExpectRefused(const std::vector<Case>& cases) {
        CountingListener server;
        const fs::path home = m_dir / "home";
        WriteFile(home / ".netrc", "machine 127.0.0.1 login me password hunter2\n");
        fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        const fs::path setting = home / ".config" / "quillet" / "store";
        const std::string account = "imap+plain://me@127.0.0.1:" + std::to_string(server.Port());
        const auto writeOwn = [&] {
            WriteFile(setting, account + "\n");
            fs::permissions(setting.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
            fs::permissions(setting, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        };
        writeOwn();
        Result result = Run({"--find-store"});
        EXPECT_THAT(result.err, HasSubstr(account + " (" + setting.string() + ")"));
        EXPECT_EQ(server.Connections(), 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove(setting);
            writeOwn();
            c.make(setting);
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"--find-store"}, std::vector<std::string>{"--whole", "--quiet"}}) {
                result = Run(args);
                EXPECT_EQ(result.code, 3) << result.err;
                EXPECT_THAT(result.err, HasSubstr("the store setting cannot be used: " + setting.string()));
                EXPECT_THAT(result.err, HasSubstr(c.said));
            }
        }
        EXPECT_EQ(server.Connections(), 1);
    }
};

TEST_F(RefusedSetting, ASettingOthersMayWriteStopsTheRunBeforeAnyServerIsAsked) {
    const fs::path setting = m_dir / "home" / ".config" / "quillet" / "store";
    ExpectRefused({
        {"its group may write it",
         [](const fs::path& file) { fs::permissions(file, fs::perms::group_write, fs::perm_options::add); },
         "(chmod go-w " + setting.string() + ")"},
        {"others may write its folder",
         [](const fs::path& file) {
             fs::permissions(file.parent_path(), fs::perms::others_all, fs::perm_options::add);
         },
         "(chmod go-w " + setting.parent_path().string() + ")"},
    });
}

// Only root can give the file to another user here; the other user is nobody (65534).
TEST_F(RefusedSetting, AnotherUsersSettingStopsTheRunBeforeAnyServerIsAsked) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the setting file to another user (nobody)";
    }
    ExpectRefused({
        {"it belongs to nobody", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         "belongs to another user (uid 65534)"},
    });
}

TEST_F(Report, WithoutAnyStoreItWritesTheEmptyRunAndExitsWithThree) {
    Result result = Run({"--find-store"});
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("no mail store found"));
    // Where it looked, in the order of the search.
    EXPECT_THAT(result.err,
                HasSubstr("  MAILDIR (not set)\n  ~/Maildir (" + (m_dir / "home" / "Maildir").string() +
                          ")\n  the default Thunderbird profile in " + (m_dir / "home" / ".thunderbird").string()));
    EXPECT_THAT(result.err, HasSubstr("\n  MAIL (not set)\n"));

    const fs::path csv = m_dir / "empty.csv";
    const fs::path script = m_dir / "empty.js";
    for (const std::map<std::string, std::string>& env :
         {std::map<std::string, std::string>{}, {{"MAILDIR", (m_dir / "missing").string()}}}) {
        fs::remove(script);
        result = Run(Join({"--script", script.string(), "--csv", csv.string()}, kAugust), env);
        EXPECT_EQ(result.code, 3) << result.err;
        EXPECT_EQ(ReadFile(script), "var GeneralLabel = ['8-25','8-26',];\r\n"
                                    "var DataSent = [0,0,];\r\n"
                                    "var DataReceived = [0,0,];\r\n"
                                    "var SenderLabel = [];\r\n"
                                    "var DataSender = [];\r\n"
                                    "var ReceiverLabel = [];\r\n"
                                    "var DataReceiver = [];\r\n");
        EXPECT_TRUE(fs::exists(csv));
        EXPECT_EQ(ReadFile(csv), "");
    }
    EXPECT_THAT(Log(), HasSubstr("[core/OutLookHelper:"));
    EXPECT_THAT(Log(), HasSubstr("]  m_pMAPIMgr->Login() || m_pMAPIMgr->OpenMessageStore() failed\r\n"));

    // A named store that is not there.
    result = Run(Join({"--store", "maildir:" + (m_dir / "nowhere").string(), "--quiet"}, kAugust));
    EXPECT_EQ(result.code, 3);
}

struct ArgumentCase {
    std::vector<std::string> args;
    int code;
    std::string message; // a part of stderr
};

TEST_F(Report, ExitCodesForBadArgumentsDatesAndRefusedRanges) {
    const fs::path maildir = WriteMaildir();
    const std::vector<ArgumentCase> cases = {
        {{"--bogus"}, 2, "quillet-report: "},
        {{"--whole", "--week"}, 2, "choose one period"},
        {{"--today", "--from", "2013-08-01", "--to", "2013-08-02"}, 2, "choose one period"},
        {{"--from", "2013-08-01"}, 2, "--from and --to go together"},
        {{"--to", "2013-08-01"}, 2, "--from and --to go together"},
        {{"--from", "2013-02-30", "--to", "2013-03-01"}, 2, "--from"},
        {{"--from", "2013-08-01T24:00", "--to", "2013-08-02"}, 2, "--from"},
        {{"--from", "2013-08-01", "--to", "2013-8-2"}, 2, "--to"},
        {{"--from", "2013-08-01T10:00:00.5", "--to", "2013-08-02"}, 2, "--from"},
        {{"--from", "2013-08-01", "--to", "2013-08-02T10:00Z"}, 2, "--to"},
        {{"--week", "--now", "yesterday"}, 2, "--now"},
        {{"--store", "imap:host"}, 2, "--store"},
        {{"--store", "maildir:"}, 2, "--store"},
        {{"--script"}, 2, "quillet-report: "},
        // A missing FILE must not take the next option as its name (and drop that option).
        {{"--script", "--quiet"}, 2, "--script: FILE missing"},
        {{"--csv", "--whole"}, 2, "--csv: FILE missing"},
        {{"--csv", ""}, 2, "--csv: FILE missing"},
        {{"--from", "2013-08-02", "--to", "2013-08-01T23:59:59.999"}, 1, "Time range seems incorrect"},
        {{"--script", (m_dir / "no" / "such" / "folder.js").string()}, 1, "cannot write"},
        {{"--csv", (m_dir / "no" / "such" / "folder.csv").string()}, 1, "cannot write"},
        // Opened fine, but the run's writes fail: an output not written is never a success.
        {{"--whole", "--csv", "/dev/full"}, 1, "cannot write /dev/full"},
        {{"--whole", "--script", "/dev/full"}, 1, "cannot write the chart script"},
        {{"--from", "2013-08-01T10:00:00.500", "--to", "2013-08-02", "--quiet"}, 0, ""},
        {{"--from", "2013-08-02", "--to", "2013-08-02"}, 0, "messages read"},
    };
    for (const ArgumentCase& test : cases) {
        const Result result = Run(Join({"--store", "maildir:" + maildir.string()}, test.args));
        std::string shown;
        for (const std::string& arg : test.args) {
            shown += arg + " ";
        }
        EXPECT_EQ(result.code, test.code) << shown << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(test.message)) << shown;
        if (test.code == 2) {
            // One short line: the reason and where the whole usage is, not the synopsis.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << result.err;
            EXPECT_THAT(result.err, HasSubstr("usage: quillet-report")) << shown;
            EXPECT_THAT(result.err, HasSubstr("--help")) << shown;
            EXPECT_THAT(result.err, Not(HasSubstr("--oauth-token-command"))) << shown;
            EXPECT_LE(result.err.size(), 240U) << shown;
        }
        if (test.code == 1 && test.message == "Time range seems incorrect") {
            EXPECT_EQ(result.err, "quillet-report: Time range seems incorrect\n");
        }
        // Every line of an error starts with the program's name.
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
            if (test.code != 0) {
                EXPECT_EQ(line.rfind("quillet-report: ", 0), 0U) << shown << line;
            }
        }
        EXPECT_EQ(result.out, "") << shown;
    }
}

// SIGINT or SIGTERM sent to the real process in the middle of its run (while the summary cache writes
// the Sent folder's section, before the Inbox is walked): the run stops, the program says so even with
// --quiet and exits with 128 + the signal, and every named output is as it was before (or still not
// there), with no temporary file left beside it.
TEST_F(Report, ASignalStopsTheRunAndLeavesEveryOutputAsItWas) {
    const fs::path maildir = WriteMaildir();
    const std::vector<std::string> outputs = {
        "--script", (m_dir / "out.js").string(),   "--csv",  (m_dir / "out.csv").string(),
        "--json",   (m_dir / "out.json").string(), "--html", (m_dir / "out.html").string()};
    const std::vector<std::string> base = {"--store", "maildir:" + maildir.string(), "--whole", "--quiet"};
    ASSERT_EQ(Run(Join(base, outputs), {{"XDG_CACHE_HOME", (m_dir / "cache0").string()}}).code, 0);
    std::map<std::string, std::string> before;
    for (const char* name : {"out.js", "out.csv", "out.json", "out.html"}) {
        before[name] = ReadFile(m_dir / name);
        ASSERT_FALSE(before[name].empty()) << name;
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        // A cache folder of its own each time, so that the Sent folder's section is written, and pauses.
        const fs::path cache = m_dir / ("cache" + std::to_string(signal));
        std::vector<std::string> args = Join(base, outputs);
        args.insert(args.end(), {"--csv", (m_dir / "new.csv").string()});
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(base.size()) + 2,
                   args.begin() + static_cast<std::ptrdiff_t>(base.size()) + 4); // the first --csv
        const pid_t pid = Start(args, {{"XDG_CACHE_HOME", cache.string()}, {"QUILLET_CACHE_WRITE_PAUSE_MS", "1500"}});
        bool writing = false;
        for (int i = 0; i < 2000 && !writing; ++i) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
                writing = writing || it->path().filename().string().find(".tmp.") != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(writing) << "the run never wrote its cache";
        ASSERT_EQ(::kill(pid, signal), 0);
        const Result result = Finish(pid);
        EXPECT_EQ(result.code, 128 + signal) << result.err;
        EXPECT_THAT(result.err, HasSubstr("quillet-report: stopped by "));
        EXPECT_EQ(result.out, "");
        for (const char* name : {"out.js", "out.json", "out.html"}) {
            EXPECT_EQ(ReadFile(m_dir / name), before[name]) << name;
        }
        EXPECT_FALSE(fs::exists(m_dir / "new.csv"));
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".quillet-"), std::string::npos) << entry.path();
        }
    }
}

// An output is written beside its file and takes its name once whole: the named file keeps its mode
// and is replaced, never written in place (a reader holding the old file still reads it whole), and a
// device is written as it is, never replaced.
TEST_F(Report, AnOutputReplacesItsFileWholeAndKeepsItsMode) {
    const fs::path maildir = WriteMaildir();
    const fs::path csv = m_dir / "counts.csv";
    WriteFile(csv, "old\n");
    ::chmod(csv.c_str(), 0640);
    std::ifstream reader(csv, std::ios::binary); // opened before the run
    const Result result = Run({"--store", "maildir:" + maildir.string(), "--whole", "--quiet", "--csv", csv.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(ReadFile(csv), "old\n");
    std::string held((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held, "old\n");
    struct stat st {};
    ASSERT_EQ(::stat(csv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(Run({"--store", "maildir:" + maildir.string(), "--whole", "--quiet", "--csv", "/dev/null"}).code, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A run whose walk fails part-way (here a Sent folder that cannot be listed) exits 1 with the reason,
// and writes none of its outputs; a whole run that counted nothing says so on its summary line.
TEST_F(Report, AFailedRunExitsWithItsReasonAndAnEmptyRunSaysSo) {
    const fs::path maildir = WriteMaildir();
    const fs::path csv = m_dir / "counts.csv";
    WriteFile(csv, "old\n");
    ASSERT_EQ(::chmod((maildir / ".Sent" / "cur").c_str(), 0), 0);
    // Root reads any folder whatever its mode: run as root, the report is run without the rights that
    // pass over a file's mode, so that the mode binds as it does for a user.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"};
    }
    const Result failed = Finish(Start(
        {"--store", "maildir:" + maildir.string(), "--whole", "--csv", csv.string(), "--script", "-"}, {}, prefix));
    EXPECT_EQ(failed.code, 1) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("quillet-report: the run failed: the Sent folder "));
    EXPECT_THAT(failed.err, HasSubstr("could not be read: cannot list "));
    EXPECT_THAT(failed.err, HasSubstr("no output was written"));
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(ReadFile(csv), "old\n");
    ::chmod((maildir / ".Sent" / "cur").c_str(), 0700);

    const Result empty = Run({"--store", "maildir:" + maildir.string(), "--from", "2020-01-01", "--to", "2020-01-02"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_THAT(empty.err, HasSubstr(": No mail in this period\n"));
    const Result some = Run({"--store", "maildir:" + maildir.string(), "--whole"});
    EXPECT_THAT(some.err, Not(HasSubstr("No mail in this period")));
}

TEST_F(Report, HelpExplainsEveryOptionWithAnExample) {
    const Result result = Run({"--help"});
    EXPECT_EQ(result.code, 0);
    for (const char* option : {"--store", "--whole", "--week", "--month", "--today", "--from", "--to", "--now",
                               "--script", "--csv", "--quiet", "--find-store"}) {
        const auto at = result.out.find(std::string("\n  ") + option + " ");
        ASSERT_NE(at, std::string::npos) << option;
        // The option's text: its lines up to the next option's.
        const auto end = result.out.find("\n  -", at + 1);
        EXPECT_THAT(result.out.substr(at, end - at), HasSubstr("e.g. ")) << option;
    }
    // Wrapped for a terminal of 100 columns, words whole, the continued lines of an option under its text.
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100U) << line;
    }
    EXPECT_THAT(result.out,
                HasSubstr("\n  --password-command CMD          an IMAP store: run this shell command for the "
                          "password when\n                                  neither the keyring"));
}

TEST_F(Report, NowReplacesTheClockAndTheWeekIsTheDefaultPeriod) {
    const fs::path maildir = WriteMaildir();
    // Today and the six days before it: seven day bars, the first a whole day.
    const std::string expected = "var GeneralLabel = ['8-20','8-21','8-22','8-23','8-24','8-25','8-26',];\r\n"
                                 "var DataSent = [0,0,0,0,0,0,3,];\r\n"
                                 "var DataReceived = [0,0,0,0,0,2,0,];\r\n"
                                 "var SenderLabel = [\"billing\",];\r\n"
                                 "var DataSender = [2,];\r\n"
                                 "var ReceiverLabel = [\"office\",];\r\n"
                                 "var DataReceiver = [3,];\r\n";
    for (const std::vector<std::string>& period : {std::vector<std::string>{"--week"}, std::vector<std::string>{}}) {
        const Result result = Run(
            Join({"--store", "maildir:" + maildir.string(), "--now", "2013-08-26T18:00", "--script", "-", "--quiet"},
                 period));
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out, expected);
    }
    // Today at 18:30 on the 26th: hours 0 to 18, the three sent mails in one of them.
    const Result today = Run(
        {"--store", "maildir:" + maildir.string(), "--now", "2013-08-26T18:30", "--today", "--script", "-", "--quiet"});
    EXPECT_EQ(today.code, 0);
    EXPECT_THAT(today.out, HasSubstr("var GeneralLabel = ['0','1','2',"));
    EXPECT_THAT(today.out, HasSubstr("'17','18',];\r\n"));
    EXPECT_THAT(today.out, HasSubstr("var DataReceiver = [3,];"));
    EXPECT_THAT(today.out, HasSubstr("var SenderLabel = [];"));
    // The whole period: per year, every message.
    const Result whole = Run({"--store", "maildir:" + maildir.string(), "--whole", "--script", "-", "--quiet"});
    EXPECT_EQ(whole.code, 0);
    EXPECT_THAT(whole.out,
                HasSubstr("var GeneralLabel = ['2013',];\r\nvar DataSent = [3,];\r\nvar DataReceived = [2,];"));
}

// Mail at the edges of 15 June 2026 and of the days around it, in a zone without daylight saving so
// that the Date headers are the local times the walk counts by.
class ReportDayEdges : public Report {
protected:
    fs::path WriteEdges() {
        const fs::path root = m_dir / "Edges";
        testsupport::MakeMaildirWithSent(root);
        const std::vector<std::string> dates = {"Sun, 14 Jun 2026 23:59:59", "Mon, 15 Jun 2026 00:00:00",
                                                "Mon, 15 Jun 2026 00:10:00", "Mon, 15 Jun 2026 23:59:59",
                                                "Tue, 16 Jun 2026 00:00:00"};
        for (std::size_t i = 0; i < dates.size(); ++i) {
            WriteFile(root / "cur" / ("178150000" + std::to_string(i) + ".M1P1.fixture:2,S"),
                      Mail("Billing <billing@example.com>", "Me <me@example.org>", dates[i] + " +0000"));
        }
        return root;
    }

    Result RunUtc(const fs::path& root, const std::vector<std::string>& period) {
        return Run(Join({"--store", "maildir:" + root.string(), "--script", "-", "--quiet"}, period), {{"TZ", "UTC"}});
    }

    static std::string Counts(int periods, const std::map<int, int>& counts) {
        std::string text;
        for (int period = 0; period < periods; ++period) {
            text += std::to_string(counts.count(period) != 0 ? counts.at(period) : 0) + ",";
        }
        return text;
    }
};

TEST_F(ReportDayEdges, OneDateIsThatWholeDayByHour) {
    const fs::path root = WriteEdges();
    std::string hours;
    for (int hour = 0; hour < 24; ++hour) {
        hours += "'" + std::to_string(hour) + "',";
    }
    const Result day = RunUtc(root, {"--from", "2026-06-15", "--to", "2026-06-15"});
    ASSERT_EQ(day.code, 0) << day.err;
    EXPECT_THAT(day.out, HasSubstr("var GeneralLabel = [" + hours + "];"));
    // 00:00:00 and 00:10 in hour 0, 23:59:59 in hour 23; the evening before and the midnight after not.
    EXPECT_THAT(day.out, HasSubstr("var DataReceived = [" + Counts(24, {{0, 2}, {23, 1}}) + "];"));
    EXPECT_THAT(day.out, HasSubstr("var DataSender = [3,];"));
    // A time of day given to --to is taken as it is.
    const Result morning = RunUtc(root, {"--from", "2026-06-15", "--to", "2026-06-15T00:05"});
    ASSERT_EQ(morning.code, 0) << morning.err;
    EXPECT_THAT(morning.out,
                HasSubstr("var GeneralLabel = ['0',];\r\nvar DataSent = [0,];\r\nvar DataReceived = [1,];"));
    // Two dates: two whole days by day.
    const Result days = RunUtc(root, {"--from", "2026-06-15", "--to", "2026-06-16"});
    ASSERT_EQ(days.code, 0) << days.err;
    EXPECT_THAT(days.out, HasSubstr("var GeneralLabel = ['6-15','6-16',];\r\nvar DataSent = [0,0,];\r\n"
                                    "var DataReceived = [3,1,];"));
}

TEST_F(ReportDayEdges, TodayWeekAndMonthStartAtMidnight) {
    const fs::path root = WriteEdges();
    // Twenty minutes after midnight: the mail since 00:00:00, not that of the evening before.
    const Result early = RunUtc(root, {"--today", "--now", "2026-06-15T00:20"});
    ASSERT_EQ(early.code, 0) << early.err;
    EXPECT_THAT(early.out, HasSubstr("var GeneralLabel = ['0',];\r\nvar DataSent = [0,];\r\nvar DataReceived = [2,];"));
    // In the afternoon: hours 0 to 14, the first minutes of the day counted.
    const Result afternoon = RunUtc(root, {"--today", "--now", "2026-06-15T14:35:20"});
    ASSERT_EQ(afternoon.code, 0) << afternoon.err;
    EXPECT_THAT(afternoon.out, HasSubstr("var GeneralLabel = ['0','1','2','3','4','5','6','7','8','9','10','11',"
                                         "'12','13','14',];"));
    EXPECT_THAT(afternoon.out, HasSubstr("var DataReceived = [" + Counts(15, {{0, 2}}) + "];"));
    // The week ending on the 21st starts on the 15th at 00:00.
    const Result week = RunUtc(root, {"--week", "--now", "2026-06-21T09:00"});
    ASSERT_EQ(week.code, 0) << week.err;
    EXPECT_THAT(week.out, HasSubstr("var GeneralLabel = ['6-15','6-16','6-17','6-18','6-19','6-20','6-21',];\r\n"
                                    "var DataSent = [0,0,0,0,0,0,0,];\r\nvar DataReceived = [3,1,0,0,0,0,0,];"));
    // The month from the 1st at 00:00, not from the last day of May.
    const Result month = RunUtc(root, {"--month", "--now", "2026-06-15T00:20"});
    ASSERT_EQ(month.code, 0) << month.err;
    EXPECT_THAT(month.out, HasSubstr("var DataReceived = [" + Counts(15, {{13, 1}, {14, 2}}) + "];"));
    EXPECT_THAT(month.out, HasSubstr("var GeneralLabel = ['6-1','6-2',"));
    EXPECT_THAT(month.out, HasSubstr("'6-14','6-15',];"));
}

// In Berlin's zone each mail keeps the clock time of its own date, whatever the date now: the day of
// the change to winter time holds its first minutes (still summer time), and a winter evening stays
// on its day when the run is made in summer.
TEST_F(ReportDayEdges, EachMailIsOnTheLocalDayOfItsOwnDate) {
    const fs::path root = m_dir / "Zones";
    testsupport::MakeMaildirWithSent(root);
    const std::vector<std::string> dates = {"Sat, 24 Oct 2026 23:50:00 +0200", "Sun, 25 Oct 2026 00:20:00 +0200",
                                            "Sun, 25 Oct 2026 23:40:00 +0100", "Tue, 15 Dec 2026 23:30:00 +0100",
                                            "Wed, 16 Dec 2026 00:10:00 +0100"};
    for (std::size_t i = 0; i < dates.size(); ++i) {
        WriteFile(root / "cur" / ("179000000" + std::to_string(i) + ".M1P1.fixture:2,S"),
                  Mail("Billing <billing@example.com>", "Me <me@example.org>", dates[i]));
    }
    const auto run = [&](const std::vector<std::string>& period) {
        return Run(Join({"--store", "maildir:" + root.string(), "--script", "-", "--quiet"}, period));
    };
    const Result change = run({"--today", "--now", "2026-10-25T23:50"});
    ASSERT_EQ(change.code, 0) << change.err;
    EXPECT_THAT(change.out, HasSubstr("var DataReceived = [" + Counts(24, {{0, 1}, {23, 1}}) + "];"));
    const Result winter = run({"--from", "2026-12-15", "--to", "2026-12-15"});
    ASSERT_EQ(winter.code, 0) << winter.err;
    EXPECT_THAT(winter.out, HasSubstr("var DataReceived = [" + Counts(24, {{23, 1}}) + "];"));
}

TEST_F(Report, EndsWithOneSummaryLineUnlessQuiet) {
    const fs::path maildir = WriteMaildir();
    Result result = Run({"--store", "maildir:" + maildir.string(), "--week", "--now", "2013-08-26T18:00"});
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(
        std::regex_match(result.err, std::regex("quillet-report: 5 messages read, 5 counted, [0-9]+\\.[0-9]{3} s, "
                                                "[0-9]+ messages/s; Sent folder [^,]*/Maildir/\\.Sent, "
                                                "Inbox [^,]*/Maildir\n")))
        << result.err;
    result = Run({"--store", "maildir:" + maildir.string(), "--week", "--now", "2013-09-30T18:00"});
    EXPECT_THAT(result.err, HasSubstr(": 5 messages read, 0 counted, "));
}

// A worker thread that cannot be started, for real: the child's limit on processes is 0 (as root it
// first becomes nobody, since the limit does not bind for root).
TEST_F(Report, AWorkerThatCannotBeStartedIsAFailureNotAMissingStore) {
    const fs::path maildir = WriteMaildir();
    // The child may run as nobody: it must be able to read the store and write the log and the script.
    for (const fs::path& path : fs::recursive_directory_iterator(m_dir)) {
        fs::permissions(path, fs::perms::all, fs::perm_options::add);
    }
    fs::permissions(m_dir, fs::perms::all, fs::perm_options::add);
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to drop root to";
    }
    std::vector<std::string> args = {QUILLET_REPORT_PATH, "--store",  "maildir:" + maildir.string(),
                                     "--whole",           "--script", (m_dir / "chart.js").string()};
    std::vector<std::string> env = Environment({});
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    const fs::path errPath = m_dir / "stderr";
    // Opened while still root, so that nobody need not reach the build folder to start the program.
    const int program = ::open(QUILLET_REPORT_PATH, O_RDONLY);
    ASSERT_GE(program, 0) << QUILLET_REPORT_PATH;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || ::dup2(err, 2) < 0) {
            _exit(120);
        }
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) {
            _exit(121);
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) {
            _exit(122);
        }
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
            _exit(122);
        }
        ::fexecve(program, argv.data(), envp.data());
        _exit(123);
    }
    ::close(program);
    ASSERT_GT(pid, 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    const std::string err = ReadFile(errPath);
    ASSERT_LT(WEXITSTATUS(status), 120) << "the child could not be set up: " << WEXITSTATUS(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_THAT(err, HasSubstr("could not be run"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("mail store")));
}

TEST_F(Report, DrawsAProgressBarOnATerminal) {
    const fs::path maildir = WriteMaildir();
    const Result result = RunOnTerminal({"--store", "maildir:" + maildir.string(), "--whole"}, {{"TERM", "xterm"}});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("\rSent "));
    EXPECT_THAT(result.err, HasSubstr("\rInbox "));
    EXPECT_THAT(result.err, HasSubstr("100%  3/3"));
    EXPECT_THAT(result.err, HasSubstr("100%  2/2"));
    EXPECT_THAT(result.err, HasSubstr("msg/s"));
    EXPECT_THAT(result.err, HasSubstr("quillet-report: 5 messages read, 5 counted"));
    // --quiet draws nothing.
    const Result quiet =
        RunOnTerminal({"--store", "maildir:" + maildir.string(), "--whole", "--quiet"}, {{"TERM", "xterm"}});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "");
}

} // namespace
