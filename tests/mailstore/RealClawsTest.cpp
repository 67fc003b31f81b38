// SPDX-License-Identifier: GPL-3.0-or-later
// Claws Mail run for real, as a new user starts it: under Xvfb, its first-start wizard (filled in from
// an account template) makes the MH mailbox ~/Mail and writes folderlist.xml and accountrc; the user
// then points the account at a Sent folder of their own, fetches the Inbox over POP3 from Dovecot on
// 127.0.0.1 and sends mail through an SMTP server of the test's on 127.0.0.1. The built quillet-report
// then finds the store by the discovery in that home folder and its report must equal an independent
// count of the same folders (count_folders.py, Python's mailbox module) and what the servers saw.
// Claws Mail then fetches and sends more between two runs that keep a summary cache: the second run
// equals a run without it. Last its filtering rules file fetched mail into folders of the user's and
// its Trash, and a count of every folder must equal the independent count of those the user keeps.
// Skips when Claws Mail, Xvfb, xdotool, dbus-run-session or Dovecot's POP3 server is not installed.
#include "MailstoreTestSupport.h"
#include "RealReportSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/stat.h>

using namespace mailtest;

namespace {

constexpr int kInboxMessages = 12;
constexpr int kSentMessages = 3;

// An SMTP server on 127.0.0.1 that accepts every message and keeps it. One client at a time; every
// wait is bounded.
class SmtpSink {
public:
    SmtpSink() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SmtpSink() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
    }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;
    int port() const { return m_port; }
    std::size_t Count() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages.size();
    }

private:
    void Serve() {
        for (int connections = 0; !m_stop && connections < 50;) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) {
                continue;
            }
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            ++connections;
            timeval timeout{10, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            Session(client);
            ::close(client);
        }
    }
    static void Send(int fd, const std::string& line) {
        const std::string bytes = line + "\r\n";
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    static bool ReadLine(int fd, std::string& line) {
        line.clear();
        char c = 0;
        while (line.size() < 100000 && ::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') {
                return true;
            }
        }
        return false;
    }
    void Session(int fd) {
        Send(fd, "220 sink.test ESMTP");
        std::string line;
        std::string message;
        bool data = false;
        for (int lines = 0; lines < 100000 && ReadLine(fd, line); ++lines) {
            if (data) {
                if (line == ".\r\n" || line == ".\n") {
                    data = false;
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    m_messages.push_back(std::move(message));
                    message.clear();
                    Send(fd, "250 queued");
                } else {
                    message += line;
                }
                continue;
            }
            std::string command = line.substr(0, 4);
            for (char& c : command) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (command == "EHLO") {
                Send(fd, "250-sink.test");
                Send(fd, "250 8BITMIME");
            } else if (command == "DATA") {
                data = true;
                Send(fd, "354 end with a dot");
            } else if (command == "QUIT") {
                Send(fd, "221 bye");
                return;
            } else {
                Send(fd, "250 ok");
            }
        }
    }

    int m_listener = -1;
    int m_port = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// A process and its process group (Start makes each child a group leader), stopped however the test
// ends: Claws Mail and the D-Bus daemon of its session go with it.
class ProcessGroup {
public:
    explicit ProcessGroup(pid_t pid) : m_pid(pid) {}
    ~ProcessGroup() { Stop(); }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // Waits for the leader to end by itself; false when it still runs after `seconds`.
    bool WaitForExit(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void Stop() {
        if (m_pid <= 0) {
            return;
        }
        ::kill(-m_pid, SIGTERM);
        if (!WaitForExit(5)) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

template <typename Condition> bool WaitFor(Condition condition, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Xvfb on the first free display from :90.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& log) {
        for (int number = 90; number < 190 && !m_process; ++number) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") || fs::exists(socket)) {
                continue;
            }
            auto process = std::make_unique<ProcessGroup>(Start(Command{
                {"/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                {},
                {},
                {},
                log}));
            if (WaitFor([&] { return fs::exists(socket) || !process->Running(); }, 10) && process->Running()) {
                m_name = ":" + std::to_string(number);
                m_process = std::move(process);
            }
        }
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<ProcessGroup> m_process;
};

std::size_t MessageFiles(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        count += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return count;
}

// Sets `key=value` in a settings file of Claws Mail's (one key=value a line).
void SetKey(const fs::path& file, const std::string& key, const std::string& value) {
    const std::string text = ReadFile(file);
    const std::regex line("(^|\n)" + key + "=[^\n]*");
    ASSERT_TRUE(std::regex_search(text, line)) << key << " not in " << file;
    WriteFile(file, std::regex_replace(text, line, "$1" + key + "=" + value));
}

class RealClawsTest : public ::testing::Test {
protected:
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_F(RealClawsTest, FirstStartFetchAndSendThenReport) {
    for (const char* program : {"/usr/bin/claws-mail", "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/dbus-run-session",
                                "/usr/lib/dovecot/pop3"}) {
        if (!IsExecutable(program)) {
            GTEST_SKIP() << program
                         << " is not installed (scripts/setup.sh installs claws-mail, xvfb, xdotool, dbus and "
                            "dovecot-pop3d)";
        }
    }
    const MailUser user = TheMailUser();
    const fs::path serverHome = Root() / "server";
    fs::create_directories(serverHome);
    ChownTree(serverHome, user);
    const DovecotImap server(Root(), user, serverHome, "maildir:~/Maildir", true);
    ASSERT_TRUE(server.Running());
    // Messages first.. (count of them) handed to the server's INBOX, for Claws Mail to fetch over POP3.
    const auto deliver = [&](int first, int count) {
        ImapSession imap(server.port());
        ASSERT_TRUE(imap.Ok("LOGIN tester secret")) << server.Log();
        for (int i = first; i < first + count; ++i) {
            const int sender = (i * 7) % 4;
            const std::int64_t date = 1623758400 + 41 * 86400 * static_cast<std::int64_t>(i);
            const std::string received =
                i % 4 == 1 ? "Received: from mx.example.net by mail.example.org; " + MailDate(date + 3 * 3600) + "\r\n"
                           : "";
            const std::string id = i % 2 == 1 ? "Message-ID: <fetched" + std::to_string(i) + "@example.net>\r\n" : "";
            ASSERT_TRUE(imap.Append("INBOX", received + "From: Sender " + std::to_string(sender) + " <s" +
                                                 std::to_string(sender) +
                                                 "@example.net>\r\nTo: Test User <tester@example.org>\r\nSubject: "
                                                 "fetched " +
                                                 std::to_string(i) + "\r\nDate: " + MailDate(date) + "\r\n" + id +
                                                 "\r\nFrom the body of a fetched message\r\n"))
                << server.Log();
        }
        ASSERT_EQ(imap.Messages("INBOX"), first + count);
    };
    ASSERT_NO_FATAL_FAILURE(deliver(0, kInboxMessages));
    const SmtpSink smtp;
    ASSERT_GT(smtp.port(), 0);
    const VirtualDisplay display(Root() / "xvfb.log");
    ASSERT_FALSE(display.name().empty()) << ReadFile(Root() / "xvfb.log");

    const fs::path home = Root() / "claws-home";
    const fs::path runtime = Root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path config = home / ".claws-mail";
    // The wizard's defaults come from this template, which Claws Mail itself reads on a first start.
    WriteFile(config / "accountrc.tmpl", "[AccountTemplate]\ndomain=example.org\nname=Test User\n"
                                         "email=tester@example.org\nsmtpserver=127.0.0.1\nrecvtype=0\n"
                                         "recvserver=127.0.0.1\nrecvuser=tester\nrecvpass=secret\nmailbox=Mail\n");
    const std::vector<std::string> env = {
        "HOME=" + home.string(), "DISPLAY=" + display.name(), "XDG_RUNTIME_DIR=" + runtime.string(), "NO_AT_BRIDGE=1",
        "LANG=C.UTF-8",          "PATH=/usr/bin:/bin"};
    const fs::path log = Root() / "claws.log";
    const auto tool = [&](std::vector<std::string> argv) {
        const fs::path out = Root() / "tool.out";
        fs::remove(out);
        RunCommand(Command{argv, env, {}, {}, out});
        return ReadFile(out);
    };
    const auto window = [&](const std::string& name) {
        const std::string found = tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name});
        return found.substr(0, found.find('\n'));
    };
    const auto startClaws = [&] {
        return std::make_unique<ProcessGroup>(
            Start(Command{{"/usr/bin/dbus-run-session", "--", "/usr/bin/claws-mail"}, env, {}, {}, log}));
    };
    const auto quitClaws = [&](ProcessGroup& claws) {
        tool({"/usr/bin/claws-mail", "--exit"});
        return claws.WaitForExit(30);
    };

    // The first start: the wizard, its pages accepted as the template filled them (Next five times,
    // then Save), makes the mailbox.
    {
        const std::unique_ptr<ProcessGroup> claws = startClaws();
        std::string wizard;
        ASSERT_TRUE(WaitFor([&] { return !(wizard = window("Claws Mail Setup Wizard")).empty(); }, 30))
            << ReadFile(log);
        const std::string geometry = tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", wizard});
        std::smatch size;
        ASSERT_TRUE(std::regex_search(geometry, size, std::regex("WIDTH=(\\d+)\nHEIGHT=(\\d+)"))) << geometry;
        const int width = std::stoi(size[1]);
        const int height = std::stoi(size[2]);
        const auto click = [&](int x, int y) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            tool({"/usr/bin/xdotool", "mousemove", "--window", wizard, std::to_string(x), std::to_string(y), "click",
                  "1"});
        };
        for (int page = 0; page < 5; ++page) {
            click(width - 256, height - 20); // Next
        }
        click(width - 153, height - 20); // Save
        ASSERT_TRUE(
            WaitFor([&] { return fs::exists(config / "folderlist.xml") && fs::exists(config / "accountrc"); }, 30))
            << ReadFile(log);
        ASSERT_TRUE(WaitFor([&] { return !window("Claws Mail 4").empty(); }, 30)) << ReadFile(log);
        ASSERT_TRUE(quitClaws(*claws)) << ReadFile(log);
    }
    ASSERT_TRUE(fs::is_directory(home / "Mail/inbox"));
    ASSERT_TRUE(fs::is_directory(home / "Mail/sent"));

    // The user's own settings: the servers' ports, no spell checking (the test's C locale has no
    // dictionary), and a folder of their own for the account's sent mail.
    SetKey(config / "accountrc", "set_popport", "1");
    SetKey(config / "accountrc", "pop_port", std::to_string(server.pop3Port()));
    SetKey(config / "accountrc", "set_smtpport", "1");
    SetKey(config / "accountrc", "smtp_port", std::to_string(smtp.port()));
    SetKey(config / "accountrc", "set_sent_folder", "1");
    SetKey(config / "accountrc", "sent_folder", "#mh/Mailbox/Outgoing");
    SetKey(config / "clawsrc", "enable_aspell", "0");
    std::string folderList = ReadFile(config / "folderlist.xml");
    ASSERT_NE(folderList.rfind("    </folder>"), std::string::npos) << folderList;
    folderList.insert(folderList.rfind("    </folder>"),
                      "        <folderitem path=\"Outgoing\" name=\"Outgoing\" type=\"normal\" />\n");
    WriteFile(config / "folderlist.xml", folderList);
    fs::create_directories(home / "Mail/Outgoing");

    const std::size_t welcome = MessageFiles(home / "Mail/inbox"); // Claws Mail's welcome message
    // A session of the user's: Claws Mail started, the Inbox fetched until it holds `inbox` messages,
    // mail sent from `firstSent` on until the account's Sent folder holds `sent`, Claws Mail quit.
    const auto session = [&](std::size_t inbox, int firstSent, int sent) {
        const std::unique_ptr<ProcessGroup> claws = startClaws();
        ASSERT_TRUE(WaitFor([&] { return !window("Claws Mail 4").empty(); }, 30)) << ReadFile(log);
        tool({"/usr/bin/claws-mail", "--receive-all"});
        ASSERT_TRUE(WaitFor([&] { return MessageFiles(home / "Mail/inbox") == inbox; }, 60))
            << MessageFiles(home / "Mail/inbox") << "\n"
            << ReadFile(log) << server.Log();
        for (int i = firstSent; i < sent; ++i) {
            const fs::path draft = Root() / ("draft" + std::to_string(i));
            WriteFile(draft, "To: Friend " + std::to_string(i) + " <friend" + std::to_string(i % 2) +
                                 "@example.com>\nSubject: sent " + std::to_string(i) + "\n\nSent with Claws Mail.\n");
            tool({"/usr/bin/claws-mail", "--compose-from-file", draft.string()});
            std::string compose;
            ASSERT_TRUE(
                WaitFor([&] { return !(compose = window("sent " + std::to_string(i) + " - Compose")).empty(); }, 30))
                << ReadFile(log);
            // Without a window manager the keyboard goes to the window under the pointer.
            tool({"/usr/bin/xdotool", "mousemove", "--window", compose, "300", "400"});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            tool({"/usr/bin/xdotool", "key", "ctrl+Return"});
            ASSERT_TRUE(WaitFor(
                [&] {
                    return smtp.Count() == static_cast<std::size_t>(i + 1) &&
                           MessageFiles(home / "Mail/Outgoing") == static_cast<std::size_t>(i + 1);
                },
                30))
                << "sent " << smtp.Count() << ", saved " << MessageFiles(home / "Mail/Outgoing") << "\n"
                << ReadFile(log);
        }
        ASSERT_TRUE(quitClaws(*claws)) << ReadFile(log);
    };
    ASSERT_NO_FATAL_FAILURE(session(welcome + kInboxMessages, 0, kSentMessages));
    EXPECT_EQ(MessageFiles(home / "Mail/sent"), 0u);

    // quillet-report in that home folder: the discovery's store, then the report against the count.
    const std::vector<std::string> reportEnv = HomeEnvironment(home);
    std::string store;
    ASSERT_NO_FATAL_FAILURE(ExpectFoundStore(Root(), reportEnv, home / "Mail/inbox", home / "Mail/Outgoing", store));
    EXPECT_NE(store.find("(claws-mail)\n"), std::string::npos) << store;
    const fs::path report = Root() / "report.json";
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, report));
    ExpectTotals(report, kSentMessages, welcome + kInboxMessages);
    ExpectCountedAs(Root(), reportEnv, report, home / "Mail/inbox", home / "Mail/Outgoing");

    // The summary cache over folders Claws Mail changes between two runs: two more messages fetched,
    // one more sent. The files Claws Mail wrote are dated an hour back (the cache trusts no file
    // written this second), the older ones left as they are, and a run keeps them; after the session
    // the second run must be a run without the cache, with only the new files read.
    const auto ageMessages = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(home / "Mail")) {
            struct stat st {};
            if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0 &&
                st.st_mtim.tv_sec > ::time(nullptr) - 600) {
                struct timespec times[2] = {};
                times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
                ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
            }
        }
    };
    ageMessages();
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, Root() / "cached-first.json"));
    ASSERT_NO_FATAL_FAILURE(deliver(kInboxMessages, 2));
    ASSERT_NO_FATAL_FAILURE(session(welcome + kInboxMessages + 2, kSentMessages, kSentMessages + 1));
    ageMessages();
    const fs::path cacheLog = home / ".local/share/fenwold/Tovane/Quillet_Log.txt";
    const std::size_t logBefore = ReadFile(cacheLog).size();
    const fs::path second = Root() / "cached-second.json";
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, second));
    const std::string secondLog = ReadFile(cacheLog).substr(logBefore);
    const std::string inboxRows = std::to_string(welcome + kInboxMessages);
    EXPECT_NE(secondLog.find("Mail/inbox: updated, " + inboxRows + " of " +
                             std::to_string(welcome + kInboxMessages + 2) + " messages from the cache"),
              std::string::npos)
        << secondLog;
    EXPECT_NE(secondLog.find("Mail/Outgoing: updated, 3 of 4 messages from the cache"), std::string::npos) << secondLog;
    const fs::path uncached = Root() / "uncached.json";
    ASSERT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--whole", "--top", "1000", "--json", uncached.string(),
                                  "--quiet", "--no-cache"},
                                 reportEnv,
                                 {},
                                 {},
                                 Root() / "uncached.log"}),
              0)
        << ReadFile(Root() / "uncached.log");
    EXPECT_EQ(ReadFile(second), ReadFile(uncached));
    ExpectTotals(second, kSentMessages + 1, welcome + kInboxMessages + 2);
    ExpectCountedAs(Root(), reportEnv, second, home / "Mail/inbox", home / "Mail/Outgoing");

    // Every folder: the user files mail into folders of their own and renames the Trash, and Claws
    // Mail's filtering rules file four more messages as they are fetched: one into a nested archive,
    // a copy of one into the archive above it (the same Message-ID in two folders), one into the
    // Trash, known now by its type alone. A draft is saved into the drafts folder.
    std::string folders = ReadFile(config / "folderlist.xml");
    const std::regex trash("path=\"trash\" name=\"trash\" type=\"trash\"");
    ASSERT_TRUE(std::regex_search(folders, trash)) << folders;
    folders = std::regex_replace(folders, trash, "path=\"Rubbish\" name=\"Rubbish\" type=\"trash\"");
    folders.insert(folders.rfind("    </folder>"),
                   "        <folderitem path=\"Archive\" name=\"Archive\" type=\"normal\" >\n"
                   "            <folderitem path=\"Archive/Lists\" name=\"Lists\" type=\"normal\" />\n"
                   "        </folderitem>\n");
    WriteFile(config / "folderlist.xml", folders);
    fs::rename(home / "Mail/trash", home / "Mail/Rubbish");
    fs::create_directories(home / "Mail/Archive/Lists");
    WriteFile(config / "matcherrc",
              "[preglobal]\n\n[postglobal]\n\n[filtering]\n"
              "enabled rulename \"lists\" subject regexp \"^fetched 14$\" move \"#mh/Mailbox/Archive/Lists\"\n"
              "enabled rulename \"keep\" subject regexp \"^fetched 15$\" copy \"#mh/Mailbox/Archive\"\n"
              "enabled rulename \"bin\" subject regexp \"^fetched 16$\" move \"#mh/Mailbox/Rubbish\"\n\n");
    ASSERT_NO_FATAL_FAILURE(deliver(kInboxMessages + 2, 4));
    ASSERT_NO_FATAL_FAILURE(session(welcome + kInboxMessages + 4, kSentMessages + 1, kSentMessages + 1));
    ASSERT_EQ(MessageFiles(home / "Mail/Archive/Lists"), 1u) << ReadFile(log);
    ASSERT_EQ(MessageFiles(home / "Mail/Archive"), 1u) << ReadFile(log);
    ASSERT_EQ(MessageFiles(home / "Mail/Rubbish"), 1u) << ReadFile(log);
    ASSERT_FALSE(fs::exists(home / "Mail/trash"));
    // And a draft Claws Mail saves itself (Ctrl+S in the compose window), from the user's address.
    {
        const std::unique_ptr<ProcessGroup> claws = startClaws();
        ASSERT_TRUE(WaitFor([&] { return !window("Claws Mail 4").empty(); }, 30)) << ReadFile(log);
        const fs::path draft = Root() / "draft-unsent";
        WriteFile(draft, "To: Friend <friend0@example.com>\nSubject: not sent yet\n\nA draft.\n");
        tool({"/usr/bin/claws-mail", "--compose-from-file", draft.string()});
        std::string compose;
        ASSERT_TRUE(WaitFor([&] { return !(compose = window("not sent yet - Compose")).empty(); }, 30))
            << ReadFile(log);
        tool({"/usr/bin/xdotool", "mousemove", "--window", compose, "300", "400"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tool({"/usr/bin/xdotool", "key", "ctrl+s"});
        ASSERT_TRUE(WaitFor([&] { return MessageFiles(home / "Mail/draft") == 1; }, 30))
            << MessageFiles(home / "Mail/draft") << "\n"
            << ReadFile(log);
        tool({"/usr/bin/xdotool", "key", "ctrl+w"});
        ASSERT_TRUE(WaitFor([&] { return window("not sent yet - Compose").empty(); }, 30)) << ReadFile(log);
        ASSERT_TRUE(quitClaws(*claws)) << ReadFile(log);
    }
    ASSERT_NE(ReadFile(home / "Mail/draft/1").find("tester@example.org"), std::string::npos);
    const fs::path listed = Root() / "every-find-store.txt";
    ASSERT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--folders", "all", "--find-store"}, reportEnv, {}, {}, listed}),
              0)
        << ReadFile(listed);
    const std::string found = ReadFile(listed);
    std::string folderLines;
    const std::regex folderLine("Folder: [^\n]*\n");
    for (std::sregex_iterator it(found.begin(), found.end(), folderLine), end; it != end; ++it) {
        folderLines += it->str();
    }
    // Claws Mail's own Sent folder is read too: the account sends into Outgoing.
    EXPECT_EQ(folderLines, "Folder: Archive\nFolder: Archive/Lists\nFolder: sent\n") << found;
    const fs::path every = Root() / "every.json";
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFolderCountedAs(
        Root(), reportEnv, every, home / "Mail/inbox", home / "Mail/Outgoing",
        {home / "Mail/sent", home / "Mail/Archive", home / "Mail/Archive/Lists"}, {"tester@example.org"}));
    // The copy counts once and the Trash not at all: the Inbox, then the message in the nested archive.
    ExpectTotals(every, kSentMessages + 1, welcome + kInboxMessages + 4 + 1);
    // The default run still reads the Inbox and the Sent folder alone.
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), reportEnv, Root() / "third.json"));
    ExpectTotals(Root() / "third.json", kSentMessages + 1, welcome + kInboxMessages + 4);
    ExpectCountedAs(Root(), reportEnv, Root() / "third.json", home / "Mail/inbox", home / "Mail/Outgoing");
}

} // namespace
