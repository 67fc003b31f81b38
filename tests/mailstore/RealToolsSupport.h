// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the tests against real mail programs: finding a program, the account mail processes run
// as, starting a child with its own environment and user, a free loopback port, and a server process
// stopped however the test ends.
#pragma once

#include "MailstoreTestSupport.h"
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mailtest {

inline bool IsExecutable(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

inline std::optional<fs::path> FindProgram(const std::string& name, std::initializer_list<const char*> places) {
    for (const char* place : places) {
        const fs::path path = fs::path(place) / name;
        if (IsExecutable(path)) {
            return path;
        }
    }
    return std::nullopt;
}

// The account mail processes run as: Dovecot refuses root, so root's tests use nobody.
struct MailUser {
    uid_t uid;
    gid_t gid;
    std::string name;
};

inline MailUser TheMailUser() {
    if (::geteuid() == 0) {
        return {65534, 65534, "nobody"};
    }
    const passwd* self = ::getpwuid(::geteuid());
    return {::geteuid(), ::getegid(), self != nullptr ? self->pw_name : "user"};
}

inline void ChownTree(const fs::path& root, const MailUser& user) {
    if (::geteuid() != 0) {
        return;
    }
    ASSERT_EQ(::lchown(root.c_str(), user.uid, user.gid), 0) << root;
    if (!fs::is_directory(root)) {
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
    }
}

struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env; // replaces the environment when not empty
    std::optional<MailUser> user; // run as this user (root only)
    fs::path input;               // stdin; empty: /dev/null
    fs::path output;              // stdout and stderr, appended; empty: /dev/null
};

inline pid_t Start(const Command& command) {
    std::vector<char*> argv;
    for (const std::string& arg : command.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& var : command.env) {
        env.push_back(const_cast<char*>(var.c_str()));
    }
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const int in = ::open(command.input.empty() ? "/dev/null" : command.input.c_str(), O_RDONLY);
    const int out = command.output.empty() ? ::open("/dev/null", O_WRONLY)
                                           : ::open(command.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        ::_exit(126);
    }
    // The server must not die with the test's own process group signals, nor keep its descriptors.
    ::setpgid(0, 0);
    if (command.user && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(command.user->gid) != 0 || ::setuid(command.user->uid) != 0) {
            ::_exit(125);
        }
    }
    ::execve(argv[0], argv.data(), command.env.empty() ? environ : env.data());
    ::_exit(127);
}

inline int RunCommand(const Command& command) {
    const pid_t pid = Start(command);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A loopback port nobody listens on now, outside the chart server's range.
inline int FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(fd);
        if (port > 0 && (port < 20000 || port > 20100)) {
            return port;
        }
    }
    return -1;
}

// Stops a started server however the test ends.
class ServerProcess {
public:
    explicit ServerProcess(pid_t pid) : m_pid(pid) {}
    ~ServerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid;
};

// A Dovecot IMAP server on 127.0.0.1 with a private configuration under `root`, serving the user
// "tester" (password "secret") whose home is `home`, with the given mail_location; with `pop3` also
// POP3 on a port of its own (Debian package dovecot-pop3d).
class DovecotImap {
public:
    // Fails the test (and leaves Running() false) when Dovecot is not there or does not listen.
    DovecotImap(const fs::path& root, const MailUser& user, const fs::path& home, const std::string& mailLocation,
                bool pop3 = false)
        : m_config(root / "dovecot.conf"), m_log(root / "dovecot.log") {
        const std::optional<fs::path> dovecot = FindProgram("dovecot", {"/usr/sbin", "/usr/bin"});
        m_port = FreePort();
        m_pop3Port = pop3 ? FreePort() : 0;
        if (!dovecot || m_port <= 0 || m_pop3Port < 0 || m_pop3Port == m_port) {
            ADD_FAILURE() << "no dovecot or no free port";
            return;
        }
        const std::string pop3Service =
            pop3 ? "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                       std::to_string(m_pop3Port) + "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
                 : std::string();
        const std::string internalUser = ::geteuid() == 0 ? "dovecot" : user.name;
        const std::string loginUser = ::geteuid() == 0 ? "dovenull" : user.name;
        // Without root, Dovecot's services and sockets belong to the user's own group.
        const group* ownGroup = ::getgrgid(::getegid());
        const std::string internalGroup =
            ::geteuid() == 0 ? "dovecot" : (ownGroup != nullptr ? ownGroup->gr_name : std::to_string(::getegid()));
        WriteFile(m_config,
                  "base_dir = " + (root / "run").string() + "\nstate_dir = " + (root / "state").string() +
                      "\nlog_path = " + m_log.string() + "\ninstance_name = quillet-test-" + std::to_string(m_port) +
                      "\ndefault_internal_user = " + internalUser + "\ndefault_internal_group = " + internalGroup +
                      "\ndefault_login_user = " + loginUser + "\nprotocols = imap" + (pop3 ? " pop3" : "") +
                      "\nlisten = 127.0.0.1\nssl = no\ndisable_plaintext_auth = no\n"
                      "auth_mechanisms = plain login\nfirst_valid_uid = 1\nmail_location = " +
                      mailLocation +
                      "\n"
                      // chroot needs root; the test's server does without
                      "service anvil {\n  chroot =\n}\n"
                      "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
                      std::to_string(m_port) + "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n" + pop3Service +
                      "passdb {\n  driver = static\n  args = password=secret\n}\n"
                      "userdb {\n  driver = static\n  args = uid=" +
                      std::to_string(user.uid) + " gid=" + std::to_string(user.gid) + " home=" + home.string() +
                      "\n}\n");
        m_process = std::make_unique<ServerProcess>(
            Start(Command{{dovecot->string(), "-F", "-c", m_config.string()}, {}, {}, {}, m_log}));
        std::vector<int> ports{m_port};
        if (m_pop3Port != 0) {
            ports.push_back(m_pop3Port);
        }
        if (!testsupport::WaitForPorts(ports, std::chrono::seconds(15), [&] { return m_process->Running(); })) {
            ADD_FAILURE() << "Dovecot did not listen on port " << m_port << ":\n" << ReadFile(m_log);
            m_process.reset();
        }
    }
    bool Running() const { return m_process && m_process->Running(); }
    int port() const { return m_port; }
    int pop3Port() const { return m_pop3Port; }
    const fs::path& config() const { return m_config; }
    std::string Log() const { return ReadFile(m_log); }

private:
    fs::path m_config;
    fs::path m_log;
    int m_port = -1;
    int m_pop3Port = 0;
    std::unique_ptr<ServerProcess> m_process;
};

// A small IMAP client for filling a server's mailboxes: one tagged command at a time, every read
// bounded by a timeout.
class ImapSession {
public:
    explicit ImapSession(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        ReadLine(); // the greeting
    }
    ~ImapSession() {
        if (m_fd >= 0) {
            Command("LOGOUT");
            ::close(m_fd);
        }
    }
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Sends one command; the whole answer up to the tagged line, which ends in "OK ..." on success.
    std::string Command(const std::string& command) {
        const std::string tag = "t" + std::to_string(++m_tag);
        Send(tag + " " + command + "\r\n");
        return ReadUntilTagged(tag);
    }
    bool Ok(const std::string& command) { return TaggedOk(Command(command)); }

    // APPEND with a literal; `flags` like "(\\Seen)" or empty; `date` an IMAP date-time or empty.
    bool Append(const std::string& mailbox, const std::string& message, const std::string& flags = {},
                const std::string& date = {}) {
        const std::string tag = "t" + std::to_string(++m_tag);
        Send(tag + " APPEND \"" + mailbox + "\"" + (flags.empty() ? "" : " " + flags) +
             (date.empty() ? "" : " \"" + date + "\"") + " {" + std::to_string(message.size()) + "}\r\n");
        if (ReadLine().substr(0, 1) != "+") {
            return false;
        }
        Send(message + "\r\n");
        return TaggedOk(ReadUntilTagged(tag));
    }

    // The MESSAGES count of STATUS, or -1.
    long Messages(const std::string& mailbox) {
        const std::string answer = Command("STATUS \"" + mailbox + "\" (MESSAGES)");
        const std::size_t at = answer.find("(MESSAGES ");
        return TaggedOk(answer) && at != std::string::npos ? std::stol(answer.substr(at + 10)) : -1;
    }

private:
    static bool TaggedOk(const std::string& answer) {
        const std::size_t last = answer.rfind('\n', answer.size() >= 2 ? answer.size() - 2 : 0);
        const std::string line = answer.substr(last == std::string::npos ? 0 : last + 1);
        return line.find(" OK") != std::string::npos;
    }
    void Send(const std::string& bytes) {
        for (std::size_t sent = 0; m_fd >= 0 && sent < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (m_fd >= 0 && line.size() < 1'000'000 && ::recv(m_fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') {
                break;
            }
        }
        return line;
    }
    std::string ReadUntilTagged(const std::string& tag) {
        std::string answer;
        for (int lines = 0; lines < 10000; ++lines) {
            const std::string line = ReadLine();
            answer += line;
            if (line.empty() || line.rfind(tag + " ", 0) == 0) {
                break;
            }
        }
        return answer;
    }
    int m_fd = -1;
    int m_tag = 0;
};

} // namespace mailtest
