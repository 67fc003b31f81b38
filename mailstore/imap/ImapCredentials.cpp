// SPDX-License-Identifier: GPL-3.0-or-later
// The password sources of an IMAP account: keyring, ~/.netrc, the password command, the prompt.
#include "mailstore/imap/ImapCredentials.h"

#include "mailstore/imap/Netrc.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mailstore {

namespace {

// A keyring that does not answer (a locked one asking for its unlock prompt on no screen) is
// given up after this long.
constexpr auto kKeyringTimeout = std::chrono::seconds(10);
// A netrc file with a password is this small; a larger one is not read.
constexpr std::size_t kMaxNetrcBytes = 1024 * 1024;
constexpr std::size_t kMaxCommandOutput = 64 * 1024;
// How long a command's processes have after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

// Waits for the command's shell to end, until `deadline` or the stop flag; true when it was reaped.
bool WaitForShell(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<int>* stop) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if ((stop != nullptr && stop->load() != 0) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends what is left of the command's process group (its own children included, which outlive the
// shell otherwise): SIGTERM, then SIGKILL to whatever is still there after the grace time. Reaps
// the shell unless `reaped`.
void EndProcessGroup(pid_t group, bool reaped, int& status) {
    if (::kill(-group, SIGTERM) != 0 && reaped) {
        return; // nothing is left
    }
    const auto grace = std::chrono::steady_clock::now() + kTermGrace;
    for (;;) {
        if (!reaped) {
            reaped = WaitForShell(group, status, std::chrono::steady_clock::now(), nullptr);
        }
        // A process of the group that exited is reaped by its parent (init for the shell's orphans).
        if (reaped && ::kill(-group, 0) != 0) {
            return;
        }
        if (std::chrono::steady_clock::now() >= grace) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-group, SIGKILL);
    if (!reaped) {
        while (::waitpid(group, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::mutex g_promptLock;
PasswordPrompt g_prompt;

std::optional<std::string> HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::string(home);
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return std::string(pw->pw_dir);
    }
    return std::nullopt;
}

// Reads ~/.netrc unless others may read it (then its passwords are not taken, as ftp does).
std::optional<std::string> ReadNetrc(std::string& warning) {
    const std::optional<std::string> home = HomeFolder();
    if (!home) {
        return std::nullopt;
    }
    const std::string path = *home + "/.netrc";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxNetrcBytes) {
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            warning = path + " may be read by other users, so its passwords are not used (chmod 600 it)";
        } else {
            text.resize(static_cast<std::size_t>(st.st_size));
            std::size_t got = 0;
            while (got < text.size()) {
                const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            text.resize(got);
        }
    }
    ::close(fd);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

const SecretSchema* NetworkSchema() {
    return SECRET_SCHEMA_COMPAT_NETWORK;
}

// Cancels a keyring call that takes too long.
class Deadline {
public:
    explicit Deadline(GCancellable* cancellable)
        : m_thread([this, cancellable] {
              std::unique_lock lock(m_lock);
              if (!m_done.wait_for(lock, kKeyringTimeout, [this] { return m_finished; })) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    ~Deadline() {
        {
            const std::lock_guard lock(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread; // last: it uses the members above
};

} // namespace

void WipePassword(std::string& password) {
    volatile char* p = password.data();
    for (std::size_t i = 0; i < password.size(); ++i) {
        p[i] = 0;
    }
    password.clear();
}

void SetPasswordPrompt(PasswordPrompt prompt) {
    const std::lock_guard lock(g_promptLock);
    g_prompt = std::move(prompt);
}

std::optional<std::string> LookupKeyringPassword(const std::string& host, const std::string& user) {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* found = nullptr;
    {
        const Deadline deadline(cancellable);
        found = secret_password_lookup_sync(NetworkSchema(), cancellable, &error, "server", host.c_str(), "user",
                                            user.c_str(), "protocol", "imap", nullptr);
    }
    g_object_unref(cancellable);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string password(found);
    secret_password_free(found);
    return password;
}

bool StoreKeyringPassword(const std::string& host, const std::string& user, const std::string& password,
                          std::string& reason) {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gboolean stored = FALSE;
    const std::string label = "Mail account " + user + "@" + host + " (IMAP)";
    {
        const Deadline deadline(cancellable);
        stored = secret_password_store_sync(NetworkSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                            cancellable, &error, "server", host.c_str(), "user", user.c_str(),
                                            "protocol", "imap", nullptr);
    }
    g_object_unref(cancellable);
    if (error != nullptr) {
        reason = std::string("the keyring did not store the password: ") + error->message;
        g_error_free(error);
        return false;
    }
    if (stored == FALSE) {
        reason = "the keyring did not store the password";
        return false;
    }
    return true;
}

std::optional<std::string> RunPasswordCommand(const std::string& command, std::chrono::milliseconds timeout,
                                              const std::atomic<int>* stop, std::string& error) {
    return RunSecretCommand(command, "password command", timeout, stop, error);
}

std::optional<std::string> RunSecretCommand(const std::string& command, const std::string& what,
                                            std::chrono::milliseconds timeout, const std::atomic<int>* stop,
                                            std::string& error) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot run the " + what + ": ") + std::strerror(errno);
        return std::nullopt;
    }
    // The command line is the user's own setting, run as they would run it in their shell.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        error = std::string("cannot run the " + what + ": ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        // A group of its own, so that a stop or time-out ends the command's children too.
        ::setpgid(0, 0);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // both sides, so that the group exists before either goes on
    ::close(pipeFds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    bool stopped = false;
    for (;;) {
        if (stop != nullptr && stop->load() != 0) {
            stopped = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(chunk, static_cast<std::size_t>(n));
        if (output.size() > kMaxCommandOutput) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The output has ended; the shell may still run (its output closed) until the time is up.
    bool reaped = !timedOut && !stopped && WaitForShell(pid, status, deadline, stop);
    if (!timedOut && !stopped && !reaped) {
        stopped = stop != nullptr && stop->load() != 0;
        timedOut = !stopped;
    }
    EndProcessGroup(pid, reaped, status);
    std::optional<std::string> password;
    if (timedOut) {
        error = "the " + what + " did not finish in time";
    } else if (stopped) {
        error = "stopped while the " + what + " ran";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the " + what + " failed (exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
    } else {
        const std::size_t end = output.find_first_of("\r\n");
        password = output.substr(0, end);
        if (password->empty()) {
            error = "the " + what + " gave an empty line";
            password.reset();
        }
    }
    WipePassword(output);
    return password;
}

bool HasPasswordSource(const ImapAccount& account) {
    if (!account.passwordCommand.empty() || !account.tokenCommand.empty()) {
        return true;
    }
    if (std::optional<std::string> password = LookupKeyringPassword(account.host, account.user)) {
        WipePassword(*password);
        return true;
    }
    std::string warning;
    if (std::optional<std::string> netrc = ReadNetrc(warning)) {
        std::optional<std::string> password = FindNetrcPassword(*netrc, account.host, account.user);
        WipePassword(*netrc);
        if (password) {
            WipePassword(*password);
            return true;
        }
    }
    return false;
}

std::optional<Credential> FindImapPassword(const ImapAccount& account, std::string& error) {
    if (std::optional<std::string> password = LookupKeyringPassword(account.host, account.user)) {
        return Credential{Credential::Source::Keyring, std::move(*password)};
    }
    std::string netrcWarning;
    if (std::optional<std::string> netrc = ReadNetrc(netrcWarning)) {
        std::optional<std::string> password = FindNetrcPassword(*netrc, account.host, account.user);
        WipePassword(*netrc);
        if (password) {
            return Credential{Credential::Source::Netrc, std::move(*password)};
        }
    }
    if (!account.passwordCommand.empty()) {
        std::optional<std::string> password =
            RunPasswordCommand(account.passwordCommand, account.timeout * 4, StoreStopFlag(), error);
        if (!password) {
            return std::nullopt;
        }
        return Credential{Credential::Source::Command, std::move(*password)};
    }
    PasswordPrompt prompt;
    {
        const std::lock_guard lock(g_promptLock);
        prompt = g_prompt;
    }
    if (prompt) {
        if (std::optional<std::string> password = prompt(account.user, account.host)) {
            return Credential{Credential::Source::Prompt, std::move(*password)};
        }
    }
    error = "no password for " + account.user + "@" + account.host +
            " in the keyring or ~/.netrc, and no password command" + (netrcWarning.empty() ? "" : "; " + netrcWarning);
    return std::nullopt;
}

std::optional<Credential> FindImapCredential(const ImapAccount& account, std::string& error) {
    if (account.tokenCommand.empty()) {
        return FindImapPassword(account, error);
    }
    std::optional<std::string> token =
        RunSecretCommand(account.tokenCommand, "token command", account.timeout * 4, StoreStopFlag(), error);
    if (!token) {
        return std::nullopt;
    }
    return Credential{Credential::Source::TokenCommand, std::move(*token)};
}

} // namespace mailstore
