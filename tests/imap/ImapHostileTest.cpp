// SPDX-License-Identifier: GPL-3.0-or-later
// What a hostile IMAP server (or, before STARTTLS, anyone on the path) can do to a run, each against
// the scripted server on 127.0.0.1: responses streamed without end, a UID range of four billion, an
// offer of TLS 1.0 or 1.1 (a real openssl s_server); and a password command that ignores SIGTERM and
// leaves children behind. quillet-report runs as a child under an address-space limit (not in the
// sanitizer builds, whose shadow memory no limit fits), so that a client that holds what the server
// floods it with fails instead of taking the machine's memory.
#include "ImapTestSupport.h"

#include "mailstore/imap/ImapConnection.h"
#include "mailstore/imap/ImapCredentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mailstore;
using namespace imaptest;

namespace {

// Enough for a run (one worker, no read-ahead threads), far below what a flood would take.
constexpr const char* kAddressSpace = "--as=2147483648";

// What one run left behind: the child's status and output, and the path of its counts file. Runs
// in one directory share that path, so a caller reads the counts before it starts the next run
// there.
struct ReportRun {
    ChildResult result;
    fs::path csv;
};

// Runs quillet-report to its end on one store. Configuration and cache lie under `dir`, so two
// calls with the same directory share the summary cache, which the UID range tests need, while a
// new directory starts without one.
ReportRun RunReport(const TempDir& dir, const std::string& store) {
    ReportRun run;
    run.csv = dir.path() / "counts.csv";
    std::vector<std::string> argv = {QUILLET_REPORT_PATH, "--store", store,   "--password-command", "echo pw",
                                     "--whole",           "--quiet", "--csv", run.csv.string()};
#ifndef QUILLET_TEST_NO_ADDRESS_LIMIT
    // prlimit has to come first: it sets the limit (2147483648 bytes, 2 GiB) on itself and then
    // executes the rest of the vector in its own place, so the status that comes back is still the
    // report's.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", kAddressSpace});
#endif
    run.result = RunChild(argv, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                 {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                 {"QUILLET_READAHEAD", "0"}});
    return run;
}

std::string Store(const char* scheme, const ScriptedServer& server) {
    return std::string(scheme) + "://u@127.0.0.1:" + std::to_string(server.port());
}

// A complete answer to EXAMINE for three messages. UIDVALIDITY is 7 in the first runs too: with
// another value the UIDs cached by a first run would no longer name the same messages, and the
// second run could not build on them.
const std::string kExamined = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-ONLY] done\r\n";

// Pairs a script with the bound it has to hit. Floods that come before a mailbox is transferred
// end the run with status 3, the one during the transfer of INBOX with status 1, and the message
// names the command whose answer ran over.
TEST(ImapHostileServerTest, FloodsEndTheRunAtTheirBound) {
    struct Case {
        const char* name;
        const char* scheme;
        ScriptedServer::Script script;
        int status;
        std::string message;
    };
    ScriptedServer::Script names;
    names.greeting = "* OK scripted\r\n";
    names.floodCommand = "CAPABILITY";
    // The expected message counts different names, so # has to give new ones from line to line.
    // With eight a line, IMAP4rev1 and 62 lines make 497 names, and the 63rd line passes 500.
    names.floodLine = "* CAPABILITY IMAP4rev1 A# B# C# D# E# F# G# H#\r\n";
    // Keeps the greeting and the flooded command of `names`. The new line has no #, so the set of
    // names stays at three however often it comes, and only the count of bytes can end the run.
    ScriptedServer::Script repeats = names;
    repeats.floodLine = "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n";
    ScriptedServer::Script statuses;
    // The capabilities stand in the greeting, STARTTLS among them, so that the client gets as far
    // as sending STARTTLS, where the flood waits.
    statuses.greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS] scripted\r\n";
    statuses.floodCommand = "STARTTLS";
    statuses.floodLine = "* OK still here #\r\n";
    ScriptedServer::Script folders;
    folders.floodCommand = "LIST";
    folders.floodLine = "* LIST () \"/\" Folder#\r\n";
    ScriptedServer::Script flags;
    // EXAMINE needs a proper answer here, or the run would end before the UID FETCH that is
    // flooded.
    flags.answers = {{"EXAMINE", kExamined}};
    flags.floodCommand = "UID FETCH";
    // A valid response that another client's activity could cause, but without a UID or a header.
    // It brings the transfer no further, so no message is ever complete and the bytes alone must
    // count.
    flags.floodLine = "* 1 FETCH (FLAGS (\\Seen))\r\n";
    ScriptedServer::Script greeting;
    greeting.greeting = "* OK [CAPABILITY IMAP4rev1";
    // X0 to X599 and IMAP4rev1 are 601 names in a single line. Nothing is flooded in this case:
    // the bound on names has to hold for the greeting by itself.
    for (int i = 0; i < 600; ++i) {
        greeting.greeting += " X" + std::to_string(i);
    }
    greeting.greeting += "] scripted\r\n";
    const std::vector<Case> cases = {
        {"new capability names", "imap+plain", names, 3,
         "the server sent more than 500 capability names in answer to CAPABILITY"},
        {"the same names before STARTTLS", "imap+starttls", repeats, 3,
         "the server sent more than 32 MiB in answer to CAPABILITY"},
        {"status lines in answer to STARTTLS", "imap+starttls", statuses, 3,
         "the server sent more than 32 MiB in answer to STARTTLS"},
        {"folders", "imap+plain", folders, 3, "the server sent more than 32 MiB in answer to LIST"},
        {"flag changes during the transfer", "imap+plain", flags, 1,
         "the server sent more than 32 MiB in answer to UID FETCH during the transfer of INBOX"},
        {"a greeting of 600 names", "imap+plain", greeting, 3,
         "the server sent more than 500 capability names in answer to the greeting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedServer server(c.script);
        const ReportRun run = RunReport(dir, Store(c.scheme, server));
        EXPECT_EQ(run.result.status, c.status) << run.result.err;
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
        // The client went away soon after its bound, not after what the server would send.
        EXPECT_LT(server.flooded(), 256LL << 20);
    }
}

// Two runs per case on one server and one cache. The first caches UID 5 from a mailbox of one
// message; the second gets a larger EXISTS and a list of UIDs that does not fit it or is never
// delivered, and must fail with status 1 and the numbers in its message.
TEST(ImapHostileServerTest, UidRangesBeyondTheMailboxAreErrors) {
    struct Case {
        const char* name;
        std::string capabilities;
        std::string examine;
        std::string search;
        std::string message;
    };
    // Whether the greeting offers ESEARCH decides the form in which the UIDs are listed: as ranges
    // in an ESEARCH response, or as single numbers in a SEARCH response.
    const std::string esearch = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN ESEARCH] scripted\r\n";
    const std::string plain = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] scripted\r\n";
    const std::string fourBillion = "* 4294967295 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-ONLY] done\r\n";
    // In the first case EXISTS and the range agree, so only the missing messages give the server
    // away: the one cached is all there is of 4294967295. The others fail on the count of distinct
    // UIDs: 5,1:2,5,2:3,9 comes down to 1:3, 5 and 9, which is five UIDs for three messages.
    const std::vector<Case> cases = {
        {"four billion UIDs of four billion messages", esearch, fourBillion,
         "* ESEARCH (TAG \"TAG\") UID ALL 1:4294967295\r\nTAG OK done\r\n",
         "the server 127.0.0.1 gave 1 of the 4294967295 messages of INBOX"},
        {"a range wider than EXISTS", esearch, kExamined,
         "* ESEARCH (TAG \"TAG\") UID ALL 1:4294967295\r\nTAG OK done\r\n",
         "the server 127.0.0.1 listed 4294967295 UIDs for the 3 messages of INBOX"},
        {"ranges over each other", esearch, kExamined,
         "* ESEARCH (TAG \"TAG\") UID ALL 5,1:2,5,2:3,9\r\nTAG OK done\r\n",
         "the server 127.0.0.1 listed 5 UIDs for the 3 messages of INBOX"},
        {"more numbers than EXISTS", plain, kExamined, "* SEARCH 1 2 5 9\r\nTAG OK done\r\n",
         "the server 127.0.0.1 listed 4 UIDs for the 3 messages of INBOX"},
    };
    const std::string oneMessage = "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-ONLY] done\r\n";
    // The literal's length must match its bytes: 19 for the From line, 2 for its line end and 2
    // for the empty line make 23. Whoever changes the address must change the number too.
    const std::string uid5 = "* 1 FETCH (UID 5 INTERNALDATE \"17-Jul-2024 02:44:25 +0000\" "
                             "BODY[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)] {23}\r\nFrom: a@example.org\r\n\r\n)"
                             "\r\nTAG OK done\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The first run caches UID 5, so that the second asks which UIDs the mailbox holds now.
        ScriptedServer::Script first;
        first.greeting = c.capabilities;
        first.answers = {{"EXAMINE", oneMessage}, {"UID FETCH", uid5}};
        ScriptedServer server(first);
        ReportRun run = RunReport(dir, Store("imap+plain", server));
        // Asserted, not just expected: without UID 5 in the cache the second run has no reason to
        // ask for the UIDs, and its checks would mean nothing.
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(SentAndReceivedInCsv(ReadFile(run.csv)), std::make_pair(0, 1));
        ScriptedServer::Script second;
        second.greeting = c.capabilities;
        // UID FETCH is answered with a bare OK, so a client that believed the list gets no message
        // for it.
        second.answers = {{"EXAMINE", c.examine}, {"UID SEARCH", c.search}, {"UID FETCH", "TAG OK done\r\n"}};
        // The script is changed on the running server, so the port stays and the second run is
        // given the same store location as the first.
        server.SetScript(second);
        run = RunReport(dir, Store("imap+plain", server));
        EXPECT_EQ(run.result.status, 1) << run.result.err;
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
        const std::vector<std::string> commands = server.Commands();
        // Shows that the UIDs were really asked for, so the error comes from the answer under
        // test.
        EXPECT_NE(std::find(commands.begin(), commands.end(), "UID SEARCH"), commands.end());
    }
}

TEST(ImapHostileServerTest, UidRangesWithinTheMailboxUseTheCache) {
    // The counter-cases: a mailbox that grew by UID 6 (and 7, expunged meanwhile) is walked from the
    // cache and one FETCH, whether the server lists its UIDs with ESEARCH or plain SEARCH.
    struct Case {
        const char* name;
        std::string capabilities;
        std::string search;
    };
    const std::vector<Case> cases = {
        {"ESEARCH", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN ESEARCH] scripted\r\n",
         "* ESEARCH (TAG \"TAG\") UID ALL 5:7\r\nTAG OK done\r\n"},
        {"SEARCH", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] scripted\r\n", "* SEARCH 5 6 7\r\nTAG OK done\r\n"},
    };
    // Neither a Date nor an INTERNALDATE is given. The message is counted all the same, since the
    // report runs with --whole.
    const std::string uid5 = "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)] {23}\r\n"
                             "From: a@example.org\r\n\r\n)\r\nTAG OK done\r\n";
    // The EXPUNGE comes before the FETCH and takes away message 3, which is UID 7. That is why the
    // run succeeds although it asked for two messages and got one; UID 6 keeps its sequence number
    // 2.
    const std::string uid6 =
        "* 3 EXPUNGE\r\n* 2 FETCH (UID 6 BODY[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)] {23}\r\n"
        "From: b@example.org\r\n\r\n)\r\nTAG OK done\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedServer::Script first;
        first.greeting = c.capabilities;
        first.answers = {{"EXAMINE", "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-ONLY] done\r\n"},
                         {"UID FETCH", uid5}};
        ScriptedServer server(first);
        ReportRun run = RunReport(dir, Store("imap+plain", server));
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ScriptedServer::Script second;
        second.greeting = c.capabilities;
        second.answers = {{"EXAMINE", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-ONLY] done\r\n"},
                          {"UID SEARCH", c.search},
                          {"UID FETCH", uid6}};
        server.SetScript(second);
        run = RunReport(dir, Store("imap+plain", server));
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(SentAndReceivedInCsv(ReadFile(run.csv)), std::make_pair(0, 2));
        // RunReport leaves XDG_DATA_HOME alone, so the log is looked for under the test's own. "2
        // fetched" counts the UIDs asked for, 6 and 7, while the counts file has two messages: UID
        // 5 from the cache and UID 6.
        const std::string log =
            ReadFile(fs::path(std::getenv("XDG_DATA_HOME")) / "fenwold" / "Tovane" / "Quillet_Log.txt");
        EXPECT_NE(log.rfind("summary cache of INBOX: 1 of 3 messages cached, 2 fetched"), std::string::npos);
    }
}

// openssl s_server speaking one TLS version on a free loopback port, with the test's certificates.
class TlsServer {
public:
    // Starts the server and returns once it takes connections. If the pipe cannot be made, or no
    // probe gets through in 100 tries at least 50 ms apart, ready() stays false, and the test has
    // to check it before it connects.
    TlsServer(const TestCertificates& certs, const std::string& version) {
        m_port = FreePort();
        int in[2];
        // O_CLOEXEC keeps both ends out of the executed program; only the copy that dup2 puts on
        // descriptor 0 survives. If s_server kept the writing end itself, its input could never
        // end.
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string accept = "127.0.0.1:" + std::to_string(m_port);
            // Security level 0: OpenSSL's own policy refuses TLS 1.0 and 1.1 otherwise.
            ::execl("/usr/bin/openssl", "openssl", "s_server", ("-" + version).c_str(), "-cipher",
                    "DEFAULT:@SECLEVEL=0", "-accept", accept.c_str(), "-cert", certs.serverCert.c_str(), "-key",
                    certs.serverKey.c_str(), "-quiet", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        m_input = in[1]; // held open: s_server ends when its input does
        for (int i = 0; i < 100 && !m_ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The probe asks for no TLS and is gone at the end of each turn. s_server serves one
            // connection after the other, so a probe left open would keep the test's own
            // connection waiting.
            ImapConnection probe(nullptr, std::chrono::seconds(1));
            bool unknown = false;
            std::string error;
            m_ready = probe.Connect("127.0.0.1", static_cast<std::uint16_t>(m_port), unknown, error);
        }
    }
    ~TlsServer() {
        // The test for a real process id matters: kill with -1 would signal every process the user
        // may signal. waitpid then reaps the server, so that none is left behind between cases.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_input >= 0) {
            ::close(m_input);
        }
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    bool ready() const { return m_ready; }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = -1;
    bool m_ready = false;
};

TEST(ImapHostileServerTest, TlsBelow12IsRefusedNamingTheVersion) {
    if (::access("/usr/bin/openssl", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/openssl";
    }
    TempDir dir;
    std::string error;
    // One set of certificates serves all versions, and its CA is given to StartTls, so the version
    // is the only thing that differs between accepted and refused.
    const std::optional<TestCertificates> certs = MakeCertificates(dir.path(), error);
    ASSERT_TRUE(certs) << error;
    struct Case {
        const char* version;
        bool accepted;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"tls1", false, "the server 127.0.0.1 offered TLS 1.0, and TLS below 1.2 is refused"},
        {"tls1_1", false, "the server 127.0.0.1 offered TLS 1.1, and TLS below 1.2 is refused"},
        {"tls1_2", true, ""},
        {"tls1_3", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TlsServer server(*certs, c.version);
        ASSERT_TRUE(server.ready());
        ImapConnection connection(nullptr, std::chrono::seconds(10));
        bool unknown = false;
        ASSERT_TRUE(connection.Connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), unknown, error))
            << error;
        bool untrusted = false;
        // The string is shared by all cases and steps. It is emptied here because the accepted
        // versions are compared with an empty message below.
        error.clear();
        EXPECT_EQ(connection.StartTls("127.0.0.1", certs->caCert, untrusted, error), c.accepted) << error;
        // A refusal for the version must not be reported as a certificate that is not trusted,
        // which is a different answer to the user.
        EXPECT_FALSE(untrusted);
        EXPECT_EQ(error, c.message);
    }
}

// Whether a process is gone (a zombie left to its new parent counts as gone).
bool Gone(pid_t pid) {
    // Waits for up to a second, 50 turns of 20 ms, because a killed process does not vanish at
    // once.
    for (int i = 0; i < 50; ++i) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The state follows the program name, which stands in brackets and may contain a bracket
        // itself, so the last one is looked for. "123 (sleep) Z 1" gives " Z " behind it.
        const std::size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Each script starts a background sleep and writes down its process id. Whatever way
// RunPasswordCommand ends, by time-out, stop flag or success, that sleep must be gone soon
// afterwards.
TEST(ImapSecretCommandTest, NoProcessOfTheCommandOutlivesIt) {
    struct Case {
        const char* name;
        std::string script; // PIDFILE: where it writes its child's process id
        bool stop;          // set the stop flag 300 ms after the start
        std::optional<std::string> password;
        const char* error;
    };
    // A signal ignored with trap '' stays ignored in the programs the shell starts, so SIGTERM
    // ends neither the shell nor its sleeps. In the third case the child's output goes to
    // /dev/null, so it does not hold the command's output open. In the last one the password has
    // been printed, but a command that does not end still gives none.
    const std::vector<Case> cases = {
        {"time-out, SIGTERM ignored", "trap '' TERM; sleep 30 & echo $! >PIDFILE; sleep 30", false, std::nullopt,
         "the password command did not finish in time"},
        {"stop, SIGTERM ignored", "trap '' TERM; sleep 30 & echo $! >PIDFILE; sleep 30", true, std::nullopt,
         "stopped while the password command ran"},
        {"done, a child left behind", "sleep 30 >/dev/null & echo $! >PIDFILE; echo pw", false, "pw", ""},
        {"output closed, the shell still running", "sleep 30 & echo $! >PIDFILE; echo pw; exec >&-; sleep 30", false,
         std::nullopt, "the password command did not finish in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path pidFile = dir.path() / "child";
        std::string script = c.script;
        // 7 is the length of PIDFILE, which occurs once in each script. The path goes into the
        // shell text without quotes, so it must not contain spaces.
        script.replace(script.find("PIDFILE"), 7, pidFile.string());
        std::atomic<int> stop{0};
        std::thread stopper;
        if (c.stop) {
            // 300 ms is well inside the time-out of 1000 ms, so it is the flag that ends the
            // command.
            stopper = std::thread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop = 1;
            });
        }
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        const std::optional<std::string> password =
            RunPasswordCommand(script, std::chrono::milliseconds(1000), &stop, error);
        const auto took = std::chrono::steady_clock::now() - started;
        // Joined before any check: an assertion that left the loop with the thread still joinable
        // would end the whole test program.
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(error, c.error);
        // One second of time-out and two of grace, not the 30 s the command would take.
        EXPECT_LT(took, std::chrono::seconds(15));
        const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
        // atoi gives 0 for a missing or empty file. There is no /proc/0, so Gone would then report
        // success without any child having been looked at.
        ASSERT_GT(child, 0);
        EXPECT_TRUE(Gone(child)) << "the command's child " << child << " still runs";
    }
}

} // namespace
