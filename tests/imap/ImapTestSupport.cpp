// SPDX-License-Identifier: GPL-3.0-or-later
// The IMAP tests' real server, raw client, generated messages, fault proxy and child processes.
#include "ImapTestSupport.h"

#include "mailstore/imap/ImapUtf7.h"
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the IMAP tests a world on loopback to run against: a real mail server with its own
// directory, certificates and configuration, a raw client to fill and count mailboxes, a proxy
// that counts or cuts the server's bytes, and servers with canned answers. Dovecot::Start makes
// its certificates through RunChild and its ports through FreePort; RawImap::Append stores what
// MakeMessages builds. The proxy and the canned servers share one pattern: the constructor listens
// and starts a thread, Serve takes one connection at a time, and the destructor sets m_quit,
// joins, then closes the socket. Scripts, recorded commands and tokens pass between threads under
// m_lock.
extern char** environ;

namespace imaptest {

namespace {

bool IsExecutable(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname. On
// failure it returns -1 and leaves `port` as the caller set it, which FreePort relies on.
int ListenLoopback(int& port) {
    // Close-on-exec keeps the socket out of programs started by RunChild or Dovecot::Start; an
    // inherited copy would hold the port open after the owner closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Returns a connected blocking socket that the caller must close, or -1 when nothing accepts on
// the port.
int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; without it SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for fd to be readable, at most `ms`; false on timeout or when `quit` is set.
bool WaitReadable(int fd, int ms, const std::atomic<bool>* quit) {
    // The wait is cut into slices of 50 ms so that a set `quit` is noticed within about one slice:
    // 100 ms is two polls, 30000 ms is 600.
    for (int waited = 0; waited < ms; waited += 50) {
        if (quit != nullptr && quit->load()) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // A hang-up or socket error also makes poll return a positive count, so true can mean that
        // the next read gives 0 or -1. Callers must check what read returns.
        if (::poll(&p, 1, 50) > 0) {
            return true;
        }
    }
    return false;
}

// Formats a header date in UTC: 1600000000 gives "Sun, 13 Sep 2020 12:26:40 +0000". The day and
// month names come from the C library's locale, so the text is valid mail syntax as long as
// LC_TIME has the English names.
std::string Rfc5322Date(std::int64_t unix) {
    char text[64];
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return text;
}

// The same instant in the form APPEND takes, with no weekday and with dashes: 1600000000 gives
// "13-Sep-2020 12:26:40 +0000".
std::string InternalDate(std::int64_t unix) {
    char text[64];
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S +0000", &tm);
    return text;
}

} // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillet-imap-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `pattern` holds the real path afterwards.
    // On failure m_path stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) {
        m_path = pattern;
        // mkdtemp makes the directory with mode 0700; this widens it to 0755. When the tests run
        // as root, the mail processes run under another uid and must pass through this directory
        // to reach the mail home.
        fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
}

// Replaces any earlier content and creates missing parent directories, which MakeCertificates
// depends on for its own directory.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so Dovecot::Log can be called before the
// server has written anything.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds up the counts over all rows that have a ",Sent:" field. A row with ",Sent:12,Received:34"
// adds 12 and 34; the offsets 6 and 10 are the lengths of the two labels, and atoi stops at the
// first character that is not a digit.
std::pair<int, int> SentAndReceivedInCsv(const std::string& csv) {
    int sent = 0;
    int received = 0;
    for (std::size_t at = csv.find(",Sent:"); at != std::string::npos; at = csv.find(",Sent:", at)) {
        at += 6;
        sent += std::atoi(csv.c_str() + at);
        // The received count is looked for after the sent one, so the Sent field has to come first
        // in a row.
        const std::size_t r = csv.find(",Received:", at);
        if (r != std::string::npos) {
            received += std::atoi(csv.c_str() + r + 10);
        }
    }
    return {sent, received};
}

// Asks the kernel for a port and releases it at once, so another process can take it before the
// caller binds. Dovecot::Start allows for that by trying again with new ports.
int FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = -1;
        const int fd = ListenLoopback(port);
        if (fd >= 0) {
            ::close(fd);
        }
        // Ports 20000 to 20100 are passed over and a new one is asked for. `port` is still -1 if
        // listening failed, which also leads to another attempt, up to 50 in all.
        if (port > 0 && (port < 20000 || port > 20100)) {
            return port;
        }
    }
    return -1;
}

// Starts argv[0] with `env` laid over the inherited environment, feeds it `input`, collects both
// output streams until they close, and then reaps it. There is no search of PATH, so argv[0] must
// be a path. The result's status is the exit code, or 128 plus the signal number.
ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input) {
    ChildResult result;
    int out[2];
    int err[2];
    int in[2];
    // All six ends are close-on-exec. dup2 clears that flag on the copies at 0, 1 and 2, so the
    // program is left with just those; if it inherited the write end of its own input, it would
    // never see the end of that input.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The pointers refer to the caller's strings, which outlive the exec. execv takes char*
        // const*, hence the cast, and needs the null pointer at the end.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setsid(); // no controlling terminal: the program must not prompt
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::string_view rest = input;
    while (!rest.empty()) {
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the output pipes not yet at their end. The loop runs until both are closed, so a
    // process started by the child that keeps one of them open prolongs the wait.
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // poll ignores a negative descriptor, so a finished stream drops out while the
                    // other is still read.
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 137. An exit code of 127 also comes from the _exit after
    // a failed execv.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Makes a throwaway CA, then a server key with a signing request, then the server certificate
// signed by that CA. The order matters, since each step reads files the one before it wrote. On
// failure `error` is filled and nullopt returned.
std::optional<TestCertificates> MakeCertificates(const fs::path& dir, std::string& error) {
    if (!IsExecutable("/usr/bin/openssl")) {
        error = "openssl is not installed";
        return std::nullopt;
    }
    TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string ca = certs.caCert.string();
    const std::string caKey = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    const fs::path ext = dir / "server.ext";
    WriteFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         caKey,
         "-out",
         ca,
         "-days",
         "2",
         "-subj",
         "/CN=Quillet Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         certs.serverKey.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
        {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
         certs.serverCert.string(), "-days", "2", "-extfile", ext.string()},
    };
    for (const auto& step : steps) {
        const ChildResult r = RunChild(step);
        if (r.status != 0) {
            // openssl reports its reasons on standard error, so that text becomes the message a
            // failed Start shows.
            error = "openssl failed: " + r.err;
            return std::nullopt;
        }
    }
    return certs;
}

Dovecot::Dovecot(const fs::path& root, int introspectionPort, std::string oauthMechanisms, std::string extraConfig)
    : m_root(root), m_introspectionPort(introspectionPort), m_oauthMechanisms(std::move(oauthMechanisms)),
      m_extraConfig(std::move(extraConfig)) {}

// Asks the server to end, waits up to 5 s (100 times 50 ms), and kills it if it is still there.
Dovecot::~Dovecot() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // waitpid gives 0 while the process still runs. If the loop above has already reaped it,
        // the call gives -1 instead, and no signal is sent to a pid that may have been reused.
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
}

bool Dovecot::Available() const {
    return IsExecutable("/usr/sbin/dovecot") && IsExecutable("/usr/lib/dovecot/imap");
}

std::string Dovecot::Log() const {
    return ReadFile(m_root / "dovecot.log");
}

// Returns an empty string once both ports answer, otherwise the reason. Certificates and the mail
// home are made once; the ports, configuration and process are made anew in each of up to 5
// attempts.
std::string Dovecot::Start() {
    if (!Available()) {
        return "dovecot (dovecot-core, dovecot-imapd) is not installed";
    }
    std::string error;
    const std::optional<TestCertificates> certs = MakeCertificates(m_root / "tls", error);
    if (!certs) {
        return error;
    }
    m_certs = *certs;
    const bool root = ::geteuid() == 0;
    // Run as root, the mail is owned by uid and gid 65534 and the configuration names Dovecot's
    // own system users. Run as anyone else, every role falls to the current user, since the server
    // then cannot change identity.
    const uid_t uid = root ? 65534 : ::geteuid();
    const gid_t gid = root ? 65534 : ::getegid();
    const passwd* self = ::getpwuid(::geteuid());
    const group* ownGroup = ::getgrgid(::getegid());
    const std::string selfName = self != nullptr ? self->pw_name : "user";
    const std::string selfGroup = ownGroup != nullptr ? ownGroup->gr_name : std::to_string(::getegid());
    const fs::path home = m_root / "home";
    fs::create_directories(home);
    // The home directory was just created by root, so it must be handed over before the mail user
    // can create its Maildir there.
    if (root && ::chown(home.c_str(), uid, gid) != 0) {
        return "cannot give the mail home to the mail user: " + std::string(std::strerror(errno));
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_plainPort = FreePort();
        m_tlsPort = FreePort();
        // FreePort releases each port before returning, so two calls in a row can give the same
        // number. Such a pair costs one attempt.
        if (m_plainPort == m_tlsPort) {
            continue;
        }
        const fs::path config = m_root / "dovecot.conf";
        std::string oauth;
        if (m_introspectionPort > 0) {
            // Tokens go to the introspection endpoint; the static database keeps the passwords.
            const fs::path oauthConfig = m_root / "dovecot-oauth2.conf.ext";
            WriteFile(oauthConfig, "introspection_url = http://127.0.0.1:" + std::to_string(m_introspectionPort) +
                                       "/introspect\nintrospection_mode = auth\nusername_attribute = email\n"
                                       "active_attribute = active\nactive_value = true\nforce_introspection = yes\n"
                                       "timeout_msecs = 10000\n");
            // This passdb stands before the static one and is limited to the OAuth mechanisms. The
            // static one is in turn limited to plain and login when this block is present, so a
            // token is not compared with the fixed password.
            oauth = "passdb {\n  driver = oauth2\n  mechanisms = " + m_oauthMechanisms +
                    "\n  args = " + oauthConfig.string() + "\n}\n";
        }
        // Later settings override earlier ones in Dovecot's configuration, so m_extraConfig goes
        // last. That is how a test replaces imap_capability to run without ESEARCH.
        std::ostringstream c;
        c << "base_dir = " << (m_root / "run").string() << "\n"
          << "state_dir = " << (m_root / "state").string() << "\n"
          << "log_path = " << (m_root / "dovecot.log").string() << "\n"
          << "instance_name = quillet-imap-" << m_plainPort << "\n"
          << "default_internal_user = " << (root ? "dovecot" : selfName) << "\n"
          << "default_internal_group = " << (root ? "dovecot" : selfGroup) << "\n"
          << "default_login_user = " << (root ? "dovenull" : selfName) << "\n"
          << "protocols = imap\nlisten = 127.0.0.1\n"
          << "ssl = yes\nssl_cert = <" << m_certs.serverCert.string() << "\nssl_key = <" << m_certs.serverKey.string()
          << "\n"
          << "disable_plaintext_auth = no\nauth_mechanisms = plain login"
          << (m_introspectionPort > 0 ? " " + m_oauthMechanisms : "")
          << "\nfirst_valid_uid = 1\n"
          // A refused login is answered at once rather than after the usual 2 s.
          << "auth_failure_delay = 0\n"
          << "mail_location = maildir:~/Maildir\n"
          << "namespace inbox {\n  inbox = yes\n  separator = /\n"
          << "  mailbox \"" << kSentName << "\" {\n    auto = create\n    special_use = \\Sent\n  }\n"
          << "  mailbox \"" << kDecoyName << "\" {\n    auto = create\n  }\n}\n"
          << "service anvil {\n  chroot =\n}\n"
          << "service imap-login {\n  chroot =\n"
          << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << m_plainPort << "\n  }\n"
          << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << m_tlsPort << "\n    ssl = yes\n  }\n}\n"
          << oauth << "passdb {\n  driver = static\n"
          << (oauth.empty() ? "" : "  mechanisms = plain login\n") << "  args = password=secret\n}\n"
          << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << home.string()
          << "\n}\n"
          << m_extraConfig;
        WriteFile(config, c.str());
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::setpgid(0, 0);
            // With -F the server stays in the foreground, so the forked pid is the master process
            // itself and can be waited for and signalled.
            const char* argv[] = {"/usr/sbin/dovecot", "-F", "-c", config.c_str(), nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        // Set before the wait, because the callback below polls this pid. It gives false once the
        // process has ended, and that call also reaps it.
        m_pid = pid;
        // Should it end, a port was taken meanwhile: others are tried.
        if (testsupport::WaitForPorts({m_plainPort, m_tlsPort}, std::chrono::seconds(15),
                                      [&] { return ::waitpid(m_pid, nullptr, WNOHANG) == 0; })) {
            return {};
        }
        // A 0 here means the server is still running but its ports did not answer within 15 s, so
        // it is killed before the next attempt. If it ended by itself, it was reaped already and
        // waitpid gives -1.
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Keeps the destructor from signalling a process that is gone when no later attempt
        // succeeds.
        m_pid = -1;
    }
    return "Dovecot did not start:\n" + Log();
}

// Builds `count` messages numbered from `first`, the same on every call, so ranges that do not
// overlap give distinct Message-IDs. n % 4 picks the date headers and n % 7 the sender; 28
// messages in a row cover each pairing. `first` must not be negative, because n % 7 indexes
// kNames.
std::vector<TestMessage> MakeMessages(int first, int count) {
    static const char* kNames[] = {"Ann", "Bob", "Carla", "Dieter", "Eve", "Farid", "Grete"};
    std::vector<TestMessage> out;
    for (int n = first; n < first + count; ++n) {
        TestMessage m;
        const int who = n % 7;
        m.senderAddress = std::string(kNames[who]) + "@example.org";
        for (char& c : m.senderAddress) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Messages lie a day and 13 s apart, and the three times of one message differ, so a
        // reader that takes the wrong one is noticed. For n = 1, received is 1600086413, date
        // 1600082812 and internal 1600093614.
        const std::int64_t received = 1600000000 + static_cast<std::int64_t>(n) * 86413;
        const std::int64_t date = received - 3600 - n;     // written an hour before it arrived
        const std::int64_t internal = received + 7200 + n; // stored later still
        m.internalDate = InternalDate(internal);
        std::string h;
        switch (n % 4) {
        // Two Received headers, the newest on top as mail servers add them. The expected delivery
        // time is that of the top one, not the relay's, which is 60 s earlier.
        case 0:
            h += "Received: from mx.example.org by imap.example.org; " + Rfc5322Date(received) + "\r\n";
            h += "Received: from relay.example.net by mx.example.org; " + Rfc5322Date(received - 60) + "\r\n";
            h += "Date: " + Rfc5322Date(date) + "\r\n";
            m.deliveryUnix = received;
            break;
        // No Received header, so the expected delivery time falls back to Date: for n = 1 that is
        // 1600082812.
        case 1:
            h += "Date: " + Rfc5322Date(date) + "\r\n";
            m.deliveryUnix = date;
            break;
        // Neither Received nor Date, which leaves the server's internal date: for n = 2 that is
        // 1600180028.
        case 2:
            m.deliveryUnix = internal;
            break;
        // n % 4 == 3: a Received header folded over three lines and no Date, so the time is found
        // only by a reader that joins continuation lines.
        default:
            h += "Received: from mx.example.org\r\n\tby imap.example.org with ESMTP id " + std::to_string(n) +
                 ";\r\n\t" + Rfc5322Date(received) + "\r\n";
            m.deliveryUnix = received;
            break;
        }
        // The messages with the folded header also carry their sender's name as an encoded word,
        // which has to be decoded.
        const std::string name = n % 4 == 3 ? "=?UTF-8?B?w5xiZXI=?=" : std::string(kNames[who]);
        h += "From: " + name + " <" + m.senderAddress + ">\r\n";
        h += "To: Me <me@example.org>\r\nSubject: message " + std::to_string(n) + "\r\n";
        h += "Message-ID: <" + std::to_string(n) + "@example.org>\r\n";
        m.bytes = h + "\r\nBody of message " + std::to_string(n) + ".\r\n";
        out.push_back(std::move(m));
    }
    return out;
}

// Connects, reads the greeting and logs in; ok() tells whether all of it worked. User and password
// go into quoted strings as they are, so they must not hold a quote or a backslash.
RawImap::RawImap(int port, const std::string& user, const std::string& password) {
    m_fd = ConnectLoopback(port);
    if (m_fd < 0) {
        return;
    }
    std::string greeting;
    char c = 0;
    // Reads one byte at a time to stop exactly at the end of the greeting line, leaving anything
    // after it for ReadUntilTag.
    while (WaitReadable(m_fd, 5000, nullptr) && ::read(m_fd, &c, 1) == 1 && c != '\n') {
        greeting.push_back(c);
    }
    m_ok = !Command("LOGIN \"" + user + "\" \"" + password + "\"").empty();
}

RawImap::~RawImap() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Gathers the answer until its tagged line is complete, and returns true for OK and false for NO,
// BAD, a closed connection or 30 s of silence.
bool RawImap::ReadUntilTag(const std::string& tag, std::string& answer) {
    std::string line;
    for (;;) {
        if (!WaitReadable(m_fd, 30000, nullptr)) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
        // The tagged line is the last of the answer; messages we read back never hold one.
        const std::size_t at = answer.rfind("\r\n" + tag + " ");
        // The tagged line is either the whole answer or follows a CRLF. The space after the tag
        // keeps R1 from matching R10.
        const std::size_t start = answer.compare(0, tag.size() + 1, tag + " ") == 0 ? 0 : at;
        // The answer must also end in CRLF, as a read can stop in the middle of the tagged line;
        // then the loop reads on.
        if (start != std::string::npos && answer.size() >= 2 && answer.substr(answer.size() - 2) == "\r\n") {
            // Steps over the CRLF before the tag. For "* 3 EXISTS", CRLF, "R2 OK done", start is
            // 10 and begin 12, and the status is compared at 12 + 2 + 1 = 15.
            const std::size_t begin = start == 0 ? 0 : start + 2;
            return answer.compare(begin + tag.size() + 1, 2, "OK") == 0;
        }
    }
}

// Returns the full answer, or an empty string on any failure. A success holds at least its tagged
// line, so callers can test with empty().
std::string RawImap::Command(const std::string& command) {
    if (m_fd < 0) {
        return {};
    }
    const std::string tag = "R" + std::to_string(++m_tag);
    if (!SendAll(m_fd, tag + " " + command + "\r\n")) {
        return {};
    }
    std::string answer;
    return ReadUntilTag(tag, answer) ? answer : std::string();
}

// Stores the messages one by one, each with its own internal date and without flags. It stops at
// the first failure, and the messages before that one stay in the mailbox.
bool RawImap::Append(const std::string& mailbox, const std::vector<TestMessage>& messages) {
    const std::string name = mailstore::EncodeImapUtf7(mailbox);
    for (const TestMessage& m : messages) {
        const std::string tag = "R" + std::to_string(++m_tag);
        // The "+" in "{n+}" marks a non-synchronizing literal (LITERAL+), so the message follows
        // at once without waiting for the server's go-ahead. n counts the message's bytes alone;
        // the last CRLF ends the command.
        const std::string command = tag + " APPEND \"" + name + "\" () \"" + m.internalDate + "\" {" +
                                    std::to_string(m.bytes.size()) + "+}\r\n" + m.bytes + "\r\n";
        std::string answer;
        if (!SendAll(m_fd, command) || !ReadUntilTag(tag, answer)) {
            return false;
        }
    }
    return true;
}

// Gives the numbers of all and of unseen messages, or nullopt if the mailbox cannot be opened.
// EXAMINE opens it read-only, so counting changes no flags.
std::optional<std::pair<int, int>> RawImap::Counts(const std::string& mailbox) {
    if (Command("EXAMINE \"" + mailstore::EncodeImapUtf7(mailbox) + "\"").empty()) {
        return std::nullopt;
    }
    const auto count = [this](const std::string& what) {
        const std::string answer = Command("SEARCH " + what);
        const std::size_t at = answer.find("* SEARCH");
        if (at == std::string::npos) {
            return -1;
        }
        // Counts the words after "* SEARCH": "* SEARCH 4 7 9" leaves " 4 7 9" and gives 3, while a
        // bare "* SEARCH" gives 0. A failed search gives -1.
        std::istringstream line(answer.substr(at + 8, answer.find("\r\n", at) - at - 8));
        int n = 0;
        std::string word;
        while (line >> word) {
            ++n;
        }
        return n;
    };
    return std::pair<int, int>(count("ALL"), count("UNSEEN"));
}

// The port is known before the thread starts, so a client can connect as soon as the constructor
// returns; the listen queue holds it until Serve accepts.
FaultProxy::FaultProxy(int serverPort, Fault fault, long long afterBytes)
    : m_serverPort(serverPort), m_fault(fault), m_after(afterBytes) {
    m_listen = ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
}

FaultProxy::~FaultProxy() {
    m_quit = true;
    // The thread must end before the listening socket is closed, since it polls and accepts on it.
    m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

// Passes bytes both ways for one client at a time and applies the fault to the server's side.
// Fault and limit are read once per connection, so a change made by a test takes effect at the
// next one.
void FaultProxy::Serve() {
    while (!m_quit) {
        if (!WaitReadable(m_listen, 100, &m_quit)) {
            continue;
        }
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ConnectLoopback(m_serverPort);
        bool faulted = false;
        const Fault fault = m_fault.load();
        const long long after = m_after.load();
        m_passed = 0; // each connection is cut at the same place
        // The TLS record the server is in the middle of: its header bytes so far and the body left.
        unsigned char recordHeader[5] = {};
        std::size_t headerHave = 0;
        std::size_t bodyLeft = 0;
        while (!m_quit && server >= 0) {
            // Once the fault has struck, the server is no longer read. For faults that do not
            // close the connection, the client then sees silence on an open socket.
            pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(faulted ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 50) <= 0) {
                continue;
            }
            char chunk[16384];
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = ::read(client, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                // After the fault the client's bytes are still read, so that its closing is
                // noticed, but they are dropped.
                if (!faulted) {
                    SendAll(server, std::string_view(chunk, static_cast<std::size_t>(n)));
                }
            }
            if (!faulted && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                ssize_t n = ::read(server, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                const long long passed = m_passed.load();
                // Walks the TLS records in the chunk to cut at the first record end at or past the
                // limit. With records of 5 + 1000 bytes and a limit of 2500, the ends are 1005,
                // 2010 and 3015, and the cut falls at 3015. The client thus gets whole records and
                // then a closed connection.
                if (fault == Fault::CutAtRecord && after >= 0) {
                    for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
                        if (headerHave < sizeof recordHeader) {
                            recordHeader[headerHave++] = static_cast<unsigned char>(chunk[i++]);
                            if (headerHave == sizeof recordHeader) {
                                // Bytes 3 and 4 of the header hold the body's length, high byte
                                // first: 0x01 and 0x00 mean 256.
                                bodyLeft = (std::size_t{recordHeader[3]} << 8) | recordHeader[4];
                            } else {
                                // The header can be split between two reads, so its bytes are
                                // gathered in recordHeader across chunks.
                                continue;
                            }
                        }
                        const std::size_t take = std::min(bodyLeft, static_cast<std::size_t>(n) - i);
                        i += take;
                        bodyLeft -= take;
                        if (bodyLeft == 0) {
                            headerHave = 0;
                            if (passed + static_cast<long long>(i) >= after) {
                                n = static_cast<ssize_t>(i);
                                faulted = true;
                                break;
                            }
                        }
                    }
                } else if (fault != Fault::None && after >= 0 && passed + n >= after) {
                    // Shortens the chunk so that exactly `after` bytes reach the client: with a
                    // limit of 9000, 8000 passed and 4096 read, 1000 go on. Before the fault
                    // `passed` has not gone beyond `after`, so n does not turn negative.
                    n = static_cast<ssize_t>(after - passed);
                    faulted = true;
                }
                m_total += n; // before it goes on: the client may have read it and ended by the time it is counted
                SendAll(client, std::string_view(chunk, static_cast<std::size_t>(n)));
                m_passed += n;
                if (faulted && (fault == Fault::Cut || fault == Fault::CutAtRecord)) {
                    break;
                }
            }
        }
        if (server >= 0) {
            ::close(server);
        }
        ::close(client);
    }
}

namespace {

// Scripts the answers to EXAMINE and UID FETCH; other commands get the built-in answers of
// ServeConnection.
ScriptedServer::Script ExamineAndFetch(std::string examineAnswer, std::string fetchAnswer) {
    ScriptedServer::Script script;
    script.answers = {{"EXAMINE", std::move(examineAnswer)}, {"UID FETCH", std::move(fetchAnswer)}};
    return script;
}

} // namespace

ScriptedServer::ScriptedServer(std::string examineAnswer, std::string fetchAnswer)
    : ScriptedServer(ExamineAndFetch(std::move(examineAnswer), std::move(fetchAnswer))) {}

ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)) {
    m_listen = ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
    m_quit = true;
    m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

// Serve copies the script when it accepts, so a connection already open keeps its old one.
void ScriptedServer::SetScript(Script script) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_script = std::move(script);
}

// Returns a copy, as the server's thread may add to the list while the test looks at it.
std::vector<std::string> ScriptedServer::Commands() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_commands;
}

void ScriptedServer::Serve() {
    // The 2-minute limit is checked between connections and does not end one being served.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!m_quit && std::chrono::steady_clock::now() < end) {
        if (!WaitReadable(m_listen, 100, &m_quit)) {
            continue;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        Script script;
        {
            // The lock is held just for the copy, so SetScript need not wait for a connection to
            // end.
            const std::lock_guard<std::mutex> lock(m_lock);
            script = m_script;
        }
        ServeConnection(fd, script);
        ::close(fd);
    }
}

// Sends the greeting, then answers each line by its command name until the client leaves, a send
// fails or the server is told to quit. Every command name is recorded, whether scripted or not.
void ScriptedServer::ServeConnection(int fd, const Script& script) {
    const auto withTag = [](std::string text, const std::string& tag) {
        // Puts the client's tag in place of each "TAG". The search goes on behind the inserted
        // text, so a tag that itself contains "TAG" does not loop.
        for (std::size_t at = text.find("TAG"); at != std::string::npos; at = text.find("TAG", at + tag.size())) {
            text.replace(at, 3, tag);
        }
        return text;
    };
    // A client that stops reading must not hold the server's thread: sends wait 100 ms at a time.
    const timeval slice{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    const auto send = [&](std::string_view bytes) {
        while (!bytes.empty() && !m_quit) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // An expired send timeout shows up as EAGAIN. The loop then looks at m_quit again, so
            // the destructor's join is not held up by a client that has stopped reading.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return bytes.empty();
    };
    // Sends `line` over and over in chunks of at least 1 MiB, with each '#' replaced by the line's
    // number from 0: "* # EXISTS" becomes "* 0 EXISTS", then "* 1 EXISTS". It ends when m_flooded
    // reaches 2 GiB, after 60 s, or when a send fails.
    const auto flood = [&](const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string chunk;
        for (long long number = 0; m_flooded.load() < (2LL << 30) && std::chrono::steady_clock::now() < until;) {
            chunk.clear();
            while (chunk.size() < 1024 * 1024) {
                std::string one = line;
                for (std::size_t at = one.find('#'); at != std::string::npos; at = one.find('#', at)) {
                    const std::string n = std::to_string(number);
                    one.replace(at, 1, n);
                    at += n.size();
                }
                chunk += one;
                ++number;
            }
            if (!send(chunk)) {
                return;
            }
            // Counts a chunk once it has been sent in full, so m_flooded leaves out a chunk broken
            // off halfway.
            m_flooded += static_cast<long long>(chunk.size());
        }
    };
    if (!send(script.greeting)) {
        return;
    }
    std::string pending;
    while (!m_quit) {
        if (!WaitReadable(fd, 100, &m_quit)) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        // A read may end inside a line or hold several, so bytes gather here and complete lines
        // are taken off the front.
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            const std::string tag = line.substr(0, line.find(' '));
            // The min keeps substr within the string when a line is nothing but a tag; the name is
            // then empty and the answer is BAD, unless scripted.
            std::string rest = line.substr(std::min(line.size(), tag.size() + 1));
            std::string name = rest.substr(0, rest.find(' '));
            // UID commands are named by two words: "A1 UID FETCH 1:* (FLAGS)" gives the tag "A1"
            // and the name "UID FETCH", which is the key to use in a script.
            if (name == "UID") {
                rest = rest.substr(std::min(rest.size(), name.size() + 1));
                name += " " + rest.substr(0, rest.find(' '));
            }
            {
                const std::lock_guard<std::mutex> lock(m_lock);
                // Recorded before the answer goes out, so a client that has its answer finds the
                // command in Commands().
                m_commands.push_back(name);
            }
            if (name == script.floodCommand) {
                flood(script.floodLine);
                return;
            }
            std::string answer;
            // Scripted answers come before the built-in ones, so a script can also replace
            // CAPABILITY, LIST or the login.
            if (const auto found = script.answers.find(name); found != script.answers.end()) {
                answer = withTag(found->second, tag);
            } else if (name == "CAPABILITY") {
                answer = "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\n" + tag + " OK done\r\n";
            } else if (name == "AUTHENTICATE" || name == "LOGIN") {
                answer = tag + " OK logged in\r\n";
            } else if (name == "LIST") {
                answer = "* LIST () \"/\" INBOX\r\n" + tag + " OK done\r\n";
            } else if (name == "LOGOUT") {
                answer = "* BYE\r\n" + tag + " OK bye\r\n";
            } else {
                answer = tag + " BAD not scripted\r\n";
            }
            if (!send(answer)) {
                return;
            }
        }
    }
}

IntrospectionServer::IntrospectionServer(std::string goodToken, std::string user)
    : m_good(std::move(goodToken)), m_user(std::move(user)) {
    m_listen = ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
}

// Tells the thread to stop and joins it before closing the socket it waits on.
IntrospectionServer::~IntrospectionServer() {
    m_quit = true;
    m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

// The tokens asked about so far, in order, with an empty string for a request without a bearer
// header.
std::vector<std::string> IntrospectionServer::Asked() const {
    const std::lock_guard lock(m_lock);
    return m_asked;
}

// Answers whether a bearer token is the good one, in the form the Dovecot configuration above
// expects: an "active" field and the user under "email".
void IntrospectionServer::Serve() {
    while (!m_quit) {
        if (!WaitReadable(m_listen, 100, &m_quit)) {
            continue;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // One request a connection, its head at most 16 KiB, read within 5 s.
        std::string request;
        // Only waits without data count, 50 of 100 ms each. When m_quit is set, WaitReadable
        // returns at once, so the remaining waits run out without delay.
        for (int waits = 0; waits < 50 && request.find("\r\n\r\n") == std::string::npos && request.size() < 16384;) {
            if (!WaitReadable(fd, 100, &m_quit)) {
                ++waits;
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            request.append(chunk, static_cast<std::size_t>(n));
        }
        std::string token;
        // The leading CRLF ties the match to the start of a header line. The comparison is exact,
        // so the header's name must be spelled with these capitals.
        constexpr std::string_view kBearer = "\r\nAuthorization: Bearer ";
        if (const std::size_t at = request.find(kBearer); at != std::string::npos) {
            const std::size_t from = at + kBearer.size();
            token = request.substr(from, request.find("\r\n", from) - from);
        }
        {
            const std::lock_guard lock(m_lock);
            m_asked.push_back(token);
        }
        // A missing token is refused even if the good token is empty.
        const bool good = !token.empty() && token == m_good;
        const std::string body = good ? "{\"active\":true,\"email\":\"" + m_user + "\"}" : "{\"active\":false}";
        SendAll(fd, std::string(good ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        ::close(fd);
    }
}

} // namespace imaptest
