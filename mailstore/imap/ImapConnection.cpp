// SPDX-License-Identifier: GPL-3.0-or-later
// One TCP connection to a mail server, in the clear or over GnuTLS, with bounded waits.
#include "mailstore/imap/ImapConnection.h"

#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace mailstore {

namespace {

// Waits are cut into slices so that the stop flag is seen within this long.
constexpr int kSliceMs = 100;
// How far Read extends the caller's buffer for one receive call.
constexpr std::size_t kReadChunk = 64 * 1024;

// The name of a TLS record or ServerHello version.
std::string TlsVersionName(unsigned major, unsigned minor) {
    // On the wire, TLS continues SSL's numbering: 3.1 is TLS 1.0 and 3.3 is TLS 1.2, hence the
    // minor number less one.
    if (major == 3 && minor == 0) {
        return "SSL 3.0";
    }
    if (major == 3 && minor >= 1) {
        return "TLS 1." + std::to_string(minor - 1);
    }
    return "version " + std::to_string(major) + "." + std::to_string(minor);
}

// Written by CheckServerHello during the handshake and read by StartTls once the handshake has
// failed, to word the error.
struct OfferedVersion {
    std::string name; // empty: no ServerHello came
    bool old = false; // before TLS 1.2
};

// Versions before TLS 1.2 are refused (their handshakes and ciphers are broken; every server still
// kept up offers 1.2). They stay in the client's hello, so that an old server answers with the
// version it speaks rather than with a bare alert, and its ServerHello ends the handshake here,
// before any key exchange: the user learns which version the server offered. A TLS 1.3 hello says
// 1.2 here and the real version in an extension: either is new enough.
int CheckServerHello(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                     const gnutls_datum_t* message) {
    // The ServerHello body starts with two version bytes, major then minor; the size test guards
    // the reads below.
    if (type == GNUTLS_HANDSHAKE_SERVER_HELLO && when == GNUTLS_HOOK_PRE && incoming != 0 && message->size >= 2) {
        auto* offered = static_cast<OfferedVersion*>(gnutls_session_get_ptr(session));
        offered->name = TlsVersionName(message->data[0], message->data[1]);
        // 3.1 and 3.2 are old, 3.3 is not. The error returned for an old one makes
        // gnutls_handshake fail in StartTls.
        offered->old = message->data[0] < 3 || (message->data[0] == 3 && message->data[1] < 3);
        if (offered->old) {
            return GNUTLS_E_UNSUPPORTED_VERSION_PACKET;
        }
    }
    return 0;
}

std::string RefusedVersion(const std::string& host, const std::string& offered) {
    // `offered` is empty when the handshake ended before a ServerHello, for instance with a bare
    // alert.
    return "the server " + host + " offered " +
           (offered.empty() ? std::string("no TLS version of 1.2 or later") : offered) +
           ", and TLS below 1.2 is refused";
}

bool IsIpLiteral(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

} // namespace

// Owns the GnuTLS handles of one session. Since both start as null, an early return from StartTls
// releases just what had been created by then.
struct ImapConnection::Tls {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    OfferedVersion offered;
    ~Tls() {
        // The session goes first because it refers to the credentials without owning them.
        // `offered`, to which the session also points, is destroyed after this body has run.
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
    }
};

// The stop flag is not owned and must outlive the connection; null means the waits cannot be
// stopped. The timeout bounds a single wait, not a whole Connect, Write or Read.
ImapConnection::ImapConnection(const std::atomic<int>* stopFlag, std::chrono::milliseconds timeout)
    : m_stop(stopFlag), m_timeout(timeout) {}

ImapConnection::~ImapConnection() {
    Close();
}

void ImapConnection::Close() {
    // The session uses the descriptor, so it is released before the descriptor is closed. Setting
    // m_fd to -1 makes a second Close harmless and lets Read and Write answer Closed.
    m_tls.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

NetResult ImapConnection::WaitFor(short events) {
    // The deadline is fixed once, so slices and interrupted polls do not extend it: a timeout of
    // 250 ms is polled as about 100, 100 and 50.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    for (;;) {
        if (m_stop != nullptr && m_stop->load() != 0) {
            return NetResult::Stopped;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A timeout of zero ends here without polling at all.
        if (left <= 0) {
            return NetResult::TimedOut;
        }
        pollfd p{m_fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
        // poll also returns for an error or a hang-up on the socket. That counts as Ok here, and
        // the caller's next socket call finds out what happened.
        if (n > 0) {
            return NetResult::Ok;
        }
        if (n < 0 && errno != EINTR) {
            m_error = std::strerror(errno);
            return NetResult::Failed;
        }
    }
}

// Tries the addresses in the order the resolver gave them until one accepts. An address that does
// not answer uses up a full timeout, so three silent ones take three times m_timeout.
bool ImapConnection::Connect(const std::string& host, std::uint16_t port, bool& unknownHost, std::string& error) {
    Close();
    unknownHost = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // A temporary resolver failure (EAI_AGAIN) counts as an unknown host too. Other failures,
        // such as lack of memory, set just the error text.
        unknownHost = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_AGAIN;
        error = "cannot find the server " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    std::string lastError = "no address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // Stored before the outcome is known, because WaitFor polls m_fd and Close releases it on
        // the failure paths.
        m_fd = fd;
        // A non-blocking connect normally reports EINPROGRESS and finishes later. Any other error
        // is turned into text before Close, which could overwrite errno.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            Close();
            continue;
        }
        const NetResult waited = WaitFor(POLLOUT);
        int soError = 0;
        socklen_t length = sizeof soError;
        // Becoming writable only means that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        if (waited == NetResult::Ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0) {
            // Turns off the delay that gathers small writes, so that a short command leaves at
            // once.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::freeaddrinfo(found);
            return true;
        }
        lastError = waited == NetResult::TimedOut  ? "no answer within the timeout"
                    : waited == NetResult::Stopped ? "stopped"
                                                   : std::strerror(soError != 0 ? soError : errno);
        Close();
        // A timeout or refusal moves on to the next address, but a stop request ends the whole
        // search.
        if (waited == NetResult::Stopped) {
            break;
        }
    }
    ::freeaddrinfo(found);
    error = "cannot connect to " + host + " port " + service + ": " + lastError;
    return false;
}

// Needs a connected socket. The session is built in a local Tls and handed to m_tls only on
// success. Failure leaves the socket open, and Read and Write choose TLS by m_tls alone, so after
// a false return the caller must give the connection up.
bool ImapConnection::StartTls(const std::string& host, const std::filesystem::path& caFile, bool& untrusted,
                              std::string& error) {
    untrusted = false;
    auto tls = std::make_unique<Tls>();
    if (gnutls_certificate_allocate_credentials(&tls->credentials) != GNUTLS_E_SUCCESS) {
        error = "TLS could not be set up";
        return false;
    }
    // No system trust store is not fatal when a CA file is named; the check below then needs that CA.
    gnutls_certificate_set_x509_system_trust(tls->credentials);
    // The call returns the number of certificates loaded, so a readable file without one is an
    // error as well.
    if (!caFile.empty() &&
        gnutls_certificate_set_x509_trust_file(tls->credentials, caFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
        error = "cannot read a CA certificate from " + caFile.string();
        return false;
    }
    // GNUTLS_NONBLOCK matches the socket: calls that would block return GNUTLS_E_AGAIN, and the
    // waiting is left to WaitFor with its deadline and stop flag.
    if (gnutls_init(&tls->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS ||
        gnutls_set_default_priority(tls->session) != GNUTLS_E_SUCCESS ||
        gnutls_credentials_set(tls->session, GNUTLS_CRD_CERTIFICATE, tls->credentials) != GNUTLS_E_SUCCESS) {
        error = "TLS could not be set up";
        return false;
    }
    // The server name extension carries DNS names, not IP addresses, so it is left out for a
    // literal.
    if (!IsIpLiteral(host)) {
        gnutls_server_name_set(tls->session, GNUTLS_NAME_DNS, host.data(), host.size());
    }
    // The handshake fails unless the chain leads to a trusted CA and the certificate names the host
    // (its DNS name, or its IP address for an address literal).
    gnutls_session_set_verify_cert(tls->session, host.c_str(), 0);
    // The hook dereferences this pointer, so it is set before the handshake starts. It stays valid
    // when `tls` is moved into m_tls, since the object itself does not change its place on the
    // heap.
    gnutls_session_set_ptr(tls->session, &tls->offered);
    gnutls_handshake_set_hook_function(tls->session, GNUTLS_HANDSHAKE_SERVER_HELLO, GNUTLS_HOOK_PRE, CheckServerHello);
    gnutls_transport_set_int(tls->session, m_fd);
    for (;;) {
        const int rc = gnutls_handshake(tls->session);
        if (rc == GNUTLS_E_SUCCESS) {
            break;
        }
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            // Direction 1 means that the handshake was interrupted while sending, otherwise while
            // receiving. Waiting for the wrong one could last until the timeout. Each wait starts
            // a new timeout.
            const NetResult waited = WaitFor(gnutls_record_get_direction(tls->session) == 1 ? POLLOUT : POLLIN);
            if (waited != NetResult::Ok) {
                error = waited == NetResult::Stopped ? "stopped during the TLS handshake"
                                                     : "the server did not complete the TLS handshake in time";
                return false;
            }
            continue;
        }
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            untrusted = true;
            gnutls_datum_t text{};
            const unsigned status = gnutls_session_get_verify_cert_status(tls->session);
            std::string reason = "not trusted";
            // The library allocates the text, so it is copied before being freed. If it cannot be
            // produced, the general reason above stands.
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == GNUTLS_E_SUCCESS) {
                reason.assign(reinterpret_cast<const char*>(text.data), text.size);
                gnutls_free(text.data);
            }
            error = "the certificate of " + host + " is not trusted: " + reason +
                    " (a self-signed server's CA can be named with --ca-file)";
            return false;
        }
        // A version refusal shows in three ways: our hook saw an old hello, the library rejected
        // the version itself, or the server answered with a protocol version alert. Tested before
        // the general fatal case, which would give a less helpful message.
        if (tls->offered.old || rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
            (rc == GNUTLS_E_FATAL_ALERT_RECEIVED && gnutls_alert_get(tls->session) == GNUTLS_A_PROTOCOL_VERSION)) {
            error = RefusedVersion(host, tls->offered.name);
            return false;
        }
        // An error that is not fatal, such as a warning alert, falls out of the tests and the
        // handshake is called again.
        if (gnutls_error_is_fatal(rc) != 0) {
            error = std::string("TLS handshake with ") + host + " failed: " + gnutls_strerror(rc);
            return false;
        }
    }
    // The hook has seen every ServerHello; this holds should a hello ever pass it unseen.
    if (const gnutls_protocol_t version = gnutls_protocol_get_version(tls->session);
        version != GNUTLS_TLS1_2 && version != GNUTLS_TLS1_3) {
        error =
            RefusedVersion(host, gnutls_protocol_get_name(version) != nullptr ? gnutls_protocol_get_name(version) : "");
        return false;
    }
    // From here on Read and Write go through TLS.
    m_tls = std::move(tls);
    return true;
}

// Returns Ok once all bytes have been handed over. On any other result a part may already have
// been sent, so repeating the whole text could send that part twice.
NetResult ImapConnection::Write(std::string_view bytes) {
    if (m_fd < 0) {
        return NetResult::Closed;
    }
    while (!bytes.empty()) {
        ssize_t n = 0;
        if (m_tls) {
            n = gnutls_record_send(m_tls->session, bytes.data(), bytes.size());
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                // Expressed as a socket's EAGAIN so that the wait below serves both transports.
                // `bytes` is unchanged, so the retry passes the same data and size, as GnuTLS
                // requires after an interrupted send.
                n = -1;
                errno = EAGAIN;
            } else if (n < 0) {
                m_error = gnutls_strerror(static_cast<int>(n));
                return NetResult::Failed;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE
            // would by default end the process.
            n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (const NetResult waited = WaitFor(POLLOUT); waited != NetResult::Ok) {
                return waited;
            }
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return NetResult::Closed;
        }
        m_error = std::strerror(errno);
        return NetResult::Failed;
    }
    return NetResult::Ok;
}

// Appends what one receive call yields and keeps what the buffer already held. Ok means at least
// one new byte, not a complete response, so callers read on until they have enough.
NetResult ImapConnection::Read(std::string& buffer) {
    if (m_fd < 0) {
        return NetResult::Closed;
    }
    for (;;) {
        // Checked here too, because WaitFor is not reached while data keeps arriving.
        if (m_stop != nullptr && m_stop->load() != 0) {
            return NetResult::Stopped;
        }
        const std::size_t old = buffer.size();
        // The buffer is extended first and then cut to what came: with 10 bytes held and 300
        // received it goes to 65546 and back to 310. When nothing came it returns to its old size.
        buffer.resize(old + kReadChunk);
        ssize_t n = 0;
        if (m_tls) {
            // Receiving comes before waiting, since the session may already hold decrypted bytes
            // that poll on the socket would not show.
            n = gnutls_record_recv(m_tls->session, buffer.data() + old, kReadChunk);
        } else {
            n = ::recv(m_fd, buffer.data() + old, kReadChunk, 0);
        }
        // Saved before further calls can change errno.
        const int savedErrno = errno;
        buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            return NetResult::Ok;
        }
        // Over TLS this is the peer's closing alert; in the clear it is the orderly end of the
        // stream.
        if (n == 0) {
            return NetResult::Closed;
        }
        if (m_tls) {
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                if (const NetResult waited = WaitFor(POLLIN); waited != NetResult::Ok) {
                    return waited;
                }
                continue;
            }
            // A connection cut without TLS's closing alert is told as broken, with the library's
            // own words, whether the cut fell between two records (premature termination) or inside
            // one (an unexpected packet length, a pull error): only the alert is a server's close.
            m_error = gnutls_strerror(static_cast<int>(n));
            return NetResult::Failed;
        }
        if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == EINTR) {
            if (const NetResult waited = WaitFor(POLLIN); waited != NetResult::Ok) {
                return waited;
            }
            continue;
        }
        // A reset counts as closed, as it does in Write for a plain socket.
        if (savedErrno == ECONNRESET) {
            return NetResult::Closed;
        }
        m_error = std::strerror(savedErrno);
        return NetResult::Failed;
    }
}

} // namespace mailstore
