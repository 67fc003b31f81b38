// SPDX-License-Identifier: GPL-3.0-or-later
// What the IMAP tests need around the store: a real Dovecot on 127.0.0.1 (free ports, a private
// configuration, TLS with a CA and server certificate made by openssl for the test), a raw IMAP client
// that fills it with APPEND and looks at it afterwards, generated messages with their expected
// properties worked out independently of the store's decoder, a fault proxy that cuts or stalls the
// server's answer, and running a program as a child.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace imaptest {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);

// The sums of the Sent and the Received counts of an export's period lines ("Time:...,Sent:N,Received:M,").
std::pair<int, int> SentAndReceivedInCsv(const std::string& csv);

// A loopback port nobody listens on now, outside the chart server's range.
int FreePort();

// Runs argv (argv[0] a path) with extra environment variables; its stdout and stderr are captured.
struct ChildResult {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};
ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& input = {});

// A CA and a server certificate for 127.0.0.1 (not for "localhost") signed by it, made with openssl.
struct TestCertificates {
    fs::path caCert;
    fs::path serverCert;
    fs::path serverKey;
};
std::optional<TestCertificates> MakeCertificates(const fs::path& dir, std::string& error);

// An OAuth 2 token introspection endpoint on a free loopback port, as Dovecot's oauth2 password
// database asks it (GET with "Authorization: Bearer TOKEN"): the one good token belongs to `user`,
// every other is inactive (401). Serves one request at a time until destroyed.
class IntrospectionServer {
public:
    IntrospectionServer(std::string goodToken, std::string user);
    ~IntrospectionServer();
    IntrospectionServer(const IntrospectionServer&) = delete;
    IntrospectionServer& operator=(const IntrospectionServer&) = delete;
    int port() const { return m_port; }
    // The tokens asked about, in order.
    std::vector<std::string> Asked() const;

private:
    void Serve();
    std::string m_good;
    std::string m_user;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_quit{false};
    mutable std::mutex m_lock;
    std::vector<std::string> m_asked;
    std::thread m_thread;
};

// A Dovecot IMAP server for user "tester" (any name logs in with the password "secret"): plain IMAP
// with STARTTLS on plainPort, IMAP over TLS on tlsPort, both on 127.0.0.1. Its folders: INBOX, a
// decoy "Sent" without the special-use attribute, and "Отправленные" with \Sent. With an
// introspection port it also takes XOAUTH2 and OAUTHBEARER, its oauth2 password database asking that
// endpoint whether a token is good and whose it is.
class Dovecot {
public:
    static constexpr const char* kSentName = "Отправленные";
    static constexpr const char* kDecoyName = "Sent";

    // `extraConfig`: lines added to the end of its configuration.
    explicit Dovecot(const fs::path& root, int introspectionPort = -1,
                     std::string oauthMechanisms = "xoauth2 oauthbearer", std::string extraConfig = {});
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // Empty when it runs, else why not; skipped tests say this.
    std::string Start();
    bool Available() const;
    int plainPort() const { return m_plainPort; }
    int tlsPort() const { return m_tlsPort; }
    const TestCertificates& certificates() const { return m_certs; }
    std::string Log() const;

private:
    fs::path m_root;
    int m_introspectionPort;
    std::string m_oauthMechanisms;
    std::string m_extraConfig;
    int m_plainPort = -1;
    int m_tlsPort = -1;
    pid_t m_pid = -1;
    TestCertificates m_certs;
};

// A message to APPEND and what the store must make of it.
struct TestMessage {
    std::string bytes;        // CRLF line ends
    std::string internalDate; // for APPEND, "dd-Mon-yyyy hh:mm:ss +zzzz"
    std::string senderAddress;
    std::int64_t deliveryUnix = 0; // topmost Received, else Date, else INTERNALDATE
};

// `count` messages of a folder, numbered from `first`: senders cycle over seven people; a quarter
// have Received and Date (Received wins), a quarter Date only, a quarter neither (INTERNALDATE), a
// quarter a folded Received and an encoded sender name.
std::vector<TestMessage> MakeMessages(int first, int count);

// A plain IMAP client on the loopback port, for filling and checking the server.
class RawImap {
public:
    RawImap(int port, const std::string& user, const std::string& password);
    ~RawImap();
    RawImap(const RawImap&) = delete;
    RawImap& operator=(const RawImap&) = delete;
    bool ok() const { return m_ok; }
    // Runs one command; the whole answer, or empty when its tagged status is not OK.
    std::string Command(const std::string& command);
    // APPENDs every message to the mailbox (UTF-8 name), unseen, with its internal date.
    bool Append(const std::string& mailbox, const std::vector<TestMessage>& messages);
    // The number of messages of the mailbox (SEARCH ALL) and of those not \Seen.
    std::optional<std::pair<int, int>> Counts(const std::string& mailbox);

private:
    bool ReadUntilTag(const std::string& tag, std::string& answer);
    int m_fd = -1;
    int m_tag = 0;
    bool m_ok = false;
};

// Sits between the store and the server on a port of its own, one connection at a time. After
// `afterBytes` bytes of the server's answer on a connection it closes both sides (cut) or stops
// passing bytes on (stall); -1: never. CutAtRecord reads the server's bytes as TLS records and cuts at
// the first record's end at or after `afterBytes`, so that no record is left half sent.
class FaultProxy {
public:
    enum class Fault { None, Cut, Stall, CutAtRecord };
    FaultProxy(int serverPort, Fault fault, long long afterBytes);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;
    int port() const { return m_port; }
    long long passed() const { return m_passed.load(); }
    // The fault of the connections accepted from now on.
    void SetFault(Fault fault, long long afterBytes) {
        m_after = afterBytes;
        m_fault = fault;
    }
    // The server's bytes passed on over every connection since the last call.
    long long TakeTotal() { return m_total.exchange(0); }

private:
    void Serve();
    int m_serverPort;
    std::atomic<Fault> m_fault;
    std::atomic<long long> m_after;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_quit{false};
    std::atomic<long long> m_passed{0};
    std::atomic<long long> m_total{0};
    std::thread m_thread;
};

// A tiny scripted IMAP server on a free loopback port, serving one connection after another for at
// most two minutes: it greets, takes any login, lists INBOX, and answers each command by its name
// ("EXAMINE", "UID FETCH", "UID SEARCH", "CAPABILITY", ...) with the script's text (which ends with
// the tagged response, written with the tag "TAG" for the client's own), else as a plain server
// would. A hostile script floods instead: the answer to one command is one line sent again and
// again (each "#" in it the line's number), until the client goes away, 2 GiB or 60 s.
class ScriptedServer {
public:
    struct Script {
        std::string greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] scripted\r\n";
        std::map<std::string, std::string> answers; // by command name
        std::string floodCommand;                   // the command answered by the flood; empty: none
        std::string floodLine;                      // ends in CRLF
    };
    // Answers EXAMINE and UID FETCH with the given texts.
    ScriptedServer(std::string examineAnswer, std::string fetchAnswer);
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    int port() const { return m_port; }
    // The script of the connections accepted from now on.
    void SetScript(Script script);
    // The bytes of flood sent so far, and the commands received (by name), over every connection.
    long long flooded() const { return m_flooded.load(); }
    std::vector<std::string> Commands() const;

private:
    void Serve();
    void ServeConnection(int fd, const Script& script);
    mutable std::mutex m_lock;
    Script m_script;
    std::vector<std::string> m_commands;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_quit{false};
    std::atomic<long long> m_flooded{0};
    std::thread m_thread;
};

} // namespace imaptest
